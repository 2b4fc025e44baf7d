// What the process runs on and how: the pieces of GET /app/runtime, which
// the diagnostics package reuses, and the fixed replies of GET /app/version
// and GET /app/user-data. Every piece returns a fresh JSON value (objects
// with their members in ascending key order); none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/core/state.hpp"

namespace orv::diagnostics {

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 8 KiB
// pieces (interrupted reads repeated); nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// The file's JSON content, or null when it cannot be read or does not parse
// (also when it nests deeper than kJsonDocumentMaxDepth).
nlohmann::json read_json_file_or_null(const std::filesystem::path& path);

// pid, current_exe (+ sha256), resource_root, app_dir, the four members of
// <resource_root>/build-provenance.json (null unless of the right type),
// index_html_sha256, build_provenance_path/_exists, app_instance_id
// (ORVANTA_APP_INSTANCE_ID unless blank, else "<pid>-<started_at>") and
// webview_data_dir (ORVANTA_WEBVIEW_DATA_DIR or null). Blocks: hashes files.
nlohmann::json build_identity(const std::filesystem::path& resource_dir, uint64_t started_at);

// The counters of one log writer, durations as fractional milliseconds.
nlohmann::json background_batch_stats(const LogWriterStats& stats);

// Every (path, count) of the forwarded paths, count descending then path
// ascending; empty when the map's lock is unusable.
std::vector<std::pair<std::string, uint64_t>> proxy_path_ranking(AppState& state);
// The first `limit` entries of the ranking as [{path, hits}].
nlohmann::json proxy_path_entries(AppState& state, size_t limit);

// The fixed inventory of routes still served by the Python sidecar.
nlohmann::json python_bridge_inventory();

// {path, exists, is_dir} of one path.
nlohmann::json path_status_entry(const std::filesystem::path& path);
// app_dir, app_data_dir, log_dir, each a path_status_entry.
nlohmann::json runtime_path_status(const RuntimeEnv& env);
// app_dir, app_data_dir, log_dir as texts.
nlohmann::json runtime_paths(const RuntimeEnv& env);

// The embedded or venv Python found in the front-end folder, and the embedded
// runtime's manifest.
nlohmann::json python_runtime_selection(const std::filesystem::path& resource_dir);

// The whole /app/runtime snapshot, with `health_ok` the sidecar probe's
// answer. Blocks (file hashing, file reads): call on the blocking pool.
nlohmann::json app_runtime_snapshot(AppState& state, bool health_ok);

// The /app/version reply.
nlohmann::json app_version_reply(const RuntimeEnv& env);

// The /app/user-data reply: the data root, the update policy, the folder of
// each kind of user data and the twelve protected items. Reads no file.
nlohmann::json user_data_policy(const RuntimeEnv& env);

// The three hit counters {static_hits, proxy_hits, client_log_hits}.
nlohmann::json hit_counters(const AppState& state);

}  // namespace orv::diagnostics
