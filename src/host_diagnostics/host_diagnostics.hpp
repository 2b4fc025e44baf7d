// Host diagnostics: two JSON-lines logs in the log folder that show how the
// host and the web views behave. "macos_webview_events.log" holds host events
// (start, main-thread stalls, close handshake), window events of the main and
// workspace windows, page loads and lost web content;
// "macos_memory_samples.log" holds one memory-pressure sample every 15 s.
// (The names are format constants that log readers rely on.)
//
// The sampler thread reads the memory pressure from /proc/pressure/memory and
// checks that the shell's main thread still runs queued work: it keeps at most
// one probe outstanding, writes "macos_host_dispatch_delayed" once a probe has
// waited 30 s, "macos_host_dispatch_resumed" when that probe finally ran, and
// ends after "macos_host_dispatch_unavailable" once the loop refuses work.
//
// Every write is a non-blocking submission to a background log writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/window_shell.hpp"

namespace orv {

inline constexpr std::string_view kWebviewEventsLog = "macos_webview_events.log";
inline constexpr std::string_view kMemorySamplesLog = "macos_memory_samples.log";

// ---- records (pure; members come out in byte order of their names) ----

// HostEventRecord: dispatch_delay_ms (whole ms or null), event, pid, ts.
nlohmann::json host_event_record(std::string_view event,
                                 std::optional<std::chrono::nanoseconds> delay, std::string_view ts,
                                 std::uint32_t pid);
// WindowEventRecord for "main" and "workspace-*" labels: event, pid,
// termination_reason (null), ts, window_key (first 16 hex digits of the
// label's SHA-256), window_role ("main" or "workspace"). Nothing for other labels.
std::optional<nlohmann::json> window_event_record(std::string_view label, std::string_view event,
                                                  std::string_view ts, std::uint32_t pid);

// One reading of the memory pressure. Linux has no pressure level; `level` is
// the PSI "some avg10" figure (share of the last 10 s in which some task
// stalled on memory) in hundredths of a percent, 0 to 10000.
struct MemoryPressureReading {
  std::optional<std::int32_t> level;  // null when not read
  std::optional<int> error;           // errno of a failed read; 0 for unreadable content
};
// Reads a PSI memory file (default /proc/pressure/memory). Never fails.
MemoryPressureReading read_memory_pressure(
    const std::filesystem::path& psi_file = "/proc/pressure/memory");
// MemoryPressureSample: event "macos_memory_pressure_sample", host_pid,
// sample_error, system_pressure_level, ts.
nlohmann::json memory_pressure_sample(const MemoryPressureReading& reading, std::string_view ts,
                                      std::uint32_t pid);

// ---- writers (submit to the web view event writer; refusals are counted there) ----

// Writes a HostEventRecord for `event` to <log_folder>/macos_webview_events.log.
void webview_event_log(const std::filesystem::path& log_folder, std::string_view event,
                       std::optional<std::chrono::nanoseconds> delay = std::nullopt);
// Writes a WindowEventRecord for the window, or nothing for other labels.
void window_webview_event_log(const std::filesystem::path& log_folder, std::string_view label,
                              std::string_view event);

// The log folder of this run, registered as shell state by the start-up.
struct LogFolder {
  std::filesystem::path path;
};

// The two with the shell's registered LogFolder; nothing while none is registered.
void shell_webview_event_log(const shell::WindowShell& shell, std::string_view event);
void shell_window_event_log(const shell::WindowShell& shell, std::string_view label,
                            std::string_view event);

// ---- pages owned per window (HK futures pages) ----

// Shell-managed hook of the page registry that keys pages by window label:
// `release` removes the window's pages and returns them as one holder, which
// is dropped on the shell's worker pool rather than on the main thread.
struct WindowPageRegistry {
  std::function<std::shared_ptr<void>(const std::string& label, std::string_view reason)> release;
};
// Releases the window's pages through the registered hook (nothing without one).
void release_pages_for_window(shell::WindowShell& shell, const std::string& label,
                              std::string_view reason);

// ---- web view callbacks (register with on_page_load / on_web_content_terminated) ----

// Started: "macos_webview_navigation_committed" and the window's pages are
// released ("navigation_started"); finished: "macos_webview_navigation_finished".
void on_webview_navigation(shell::WindowShell& shell, const std::string& label,
                           shell::PageLoadStage stage);
// "macos_webcontent_terminated" and the pages are released
// ("content_process_terminated").
void on_webcontent_terminated(shell::WindowShell& shell, const std::string& label);

// ---- main-thread probe and sampler ----

// What the sampler reaches outside itself; tests put fakes in.
struct SamplerHooks {
  std::function<std::chrono::steady_clock::time_point()> now;  // monotonic
  std::function<bool(std::function<void()>)> submit_main;      // false: loop gone
  std::function<MemoryPressureReading()> read_pressure;
  // Takes a record for macos_webview_events.log or macos_memory_samples.log.
  std::function<void(std::string_view file_name, const nlohmann::json& record)> write;
  std::function<std::string()> timestamp;  // RFC 3339 UTC
};

// The sampler's cycle without its 15 s sleep.
class HostPressureSampler {
 public:
  explicit HostPressureSampler(SamplerHooks hooks);
  // One cycle: a memory sample, then the probe check or a new probe. Returns
  // false when the main thread refused the probe (the sampler ends).
  bool cycle();

 private:
  struct Reply;
  SamplerHooks hooks_;
  std::shared_ptr<Reply> reply_;
  std::optional<std::chrono::steady_clock::time_point> pending_;
  bool delayed_ = false;
};

// Hooks for the real run: steady clock, /proc/pressure/memory, the two log
// writers into `log_folder`, probes through the shell's main-thread port.
SamplerHooks host_sampler_hooks(std::shared_ptr<shell::MainThreadPort> port,
                                std::filesystem::path log_folder);

// Starts the detached sampler thread ("macos-host-diagnostics"; the system
// thread name is cut to its 15-byte limit) with one cycle every 15 s, and
// returns at once. A thread that cannot start writes
// "macos_host_sampler_start_failed".
// Main thread (it takes the shell's main-thread port).
void host_diagnostics_start(shell::WindowShell& shell, const std::filesystem::path& log_folder);

}  // namespace orv
