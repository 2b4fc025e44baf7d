// The user's watch-pool store file, user_workspace/default/watch_pools.json
// under the application data folder, and its load: a one-time seed copy from
// the resources' runtime folder, defaults filled in, the default pool ensured.
// The pool logic itself is the engine's; this module only keeps its document.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::market {

// <app data>/user_workspace/default/watch_pools.json.
std::filesystem::path watch_pool_store_path(const std::filesystem::path& app_data_dir);
// <resources>/runtime/user_workspace/default/watch_pools.json (read only).
std::filesystem::path legacy_watch_pool_store_path(const std::filesystem::path& resource_dir);

// When the store file is missing and the seed copy exists, copies the seed to
// the store place (a new 0600 file; folders 0700). Failures are ignored.
void copy_legacy_watch_pool_store(const std::filesystem::path& app_data_dir,
                                  const std::filesystem::path& resource_dir);

// The host's local time as RFC 3339 with a numeric offset (never "Z") and 0,
// 3, 6 or 9 fractional digits, as few as needed.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

// Adds the default pool (id "default", name "今日观察", no entries, both times
// `now`) as the first item unless an object item has the id "default".
void ensure_default_watch_pool(nlohmann::json& store, const std::string& now);

// The store document; never fails. An unreadable file gives the engine's new
// store; invalid JSON or a non-object gives an empty object; then
// `schema_version` (1), `workspace_id` ("default") and `items` ([]) are filled
// in when missing (`items` also when not an array) and the default pool is
// ensured. `now` stamps any default pool. Writes only the seed copy.
nlohmann::json load_watch_pool_store(const std::filesystem::path& app_data_dir,
                                     const std::filesystem::path& resource_dir,
                                     std::chrono::system_clock::time_point now);

}  // namespace orv::market
