// The diagnostics package: an uncompressed ustar archive, built in memory,
// holding a summary of the running service, snapshots of the own process
// tree, the loopback listening ports, the sidecar's status endpoints and the
// cache folders, redacted log tails and their coverage record.
//
// The builder only observes: it writes no file and changes no state; its
// side effects are short-lived `curl` children and loopback connections that
// it closes at once. It blocks: run it on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"

namespace orv::diagnostics {

// Outside facilities of the builder; tests point them elsewhere.
struct DiagnosticsProbeOptions {
  std::filesystem::path curl = "/usr/bin/curl";            // run by absolute path, no search
  std::chrono::milliseconds port_connect_limit{350};       // per listening-port connect
  std::chrono::milliseconds open_files_limit{5000};        // the listener query per port
  std::chrono::milliseconds curl_wait_limit{5000};         // the sidecar probe's curl (its own limit is 2 s)
  size_t sidecar_body_limit = 1024 * 1024;                 // bytes of a sidecar body kept; more is text
  pid_t root_pid = 0;                                      // 0: this process
};

inline constexpr size_t kProcessTreeLimit = 64;

// "D-HH:MM:SS" from one day, "HH:MM:SS" from one hour, else "MM:SS".
std::string format_etime(uint64_t secs);

// The process snapshot: the root process and its descendants, breadth first,
// at most 64, from /proc. `now_secs` measures `etime`.
nlohmann::json collect_process_tree(pid_t root, uint64_t now_secs);

// The root and its descendants, breadth first, at most `limit` ids; each
// process's children from /proc/<pid>/task/*/children, else from the parents
// named in /proc/*/stat.
std::vector<pid_t> process_tree_pids(pid_t root, size_t limit);

// The executable's base name of a process (its `comm` when the link cannot
// be read); "" when neither can.
std::string process_name(pid_t pid);

// {port, tcp_connect_ok, lsof} of one loopback port; `lsof` is an lsof-style
// listing of the listeners (status 0 found, 1 none; null when the query ran
// out of time).
nlohmann::json probe_listening_port(uint16_t port, const DiagnosticsProbeOptions& options);

// Runs `curl -sS --max-time 2 --max-filesize <limit> -w "\n%{http_code}"
// http://127.0.0.1:<port><path>` and reports what it got, reading at most the
// options' body limit (a longer body is kept as text). Never fails.
nlohmann::json probe_sidecar_status(uint16_t port, std::string_view path, const DiagnosticsProbeOptions& options);

// {label, path, exists, is_dir, is_file, size_bytes, modified_unix,
// children_sample (first 80 readable entries of a folder)}.
nlohmann::json observe_path(std::string_view label, const std::filesystem::path& path);

// The complete archive, or "failed to serialize diagnostics summary" /
// "failed to serialize diagnostics". `health_ok` is the sidecar probe's
// answer taken by the caller just before.
std::expected<std::string, std::string> build_diagnostics_package(AppState& state, bool health_ok,
                                                                  const DiagnosticsProbeOptions& options = {});

// Runs the builder on the blocking pool; "failed to build diagnostics
// package" when the task delivers nothing.
Task<std::expected<std::string, std::string>> build_package_on_blocking_pool(AppState& state, bool health_ok);

// The probe options the routes use (tests replace them).
DiagnosticsProbeOptions& diagnostics_probe_options();

}  // namespace orv::diagnostics
