// The version and update check routes' logic: GET /app/update/check reports
// the update channel and source, the policies, the manifest schema and, after
// fetching the update manifest, the newest build offered for this platform.
//
// The version rules (platform keys, version comparison, the version named by
// a package URL) belong to the updater, which installs them at start-up; a
// service without them offers no update.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"

namespace orv::diagnostics {

struct UpdateVersionRules {
  std::string preferred_key;  // "linux-<arch>-app"
  std::string fallback_key;   // "linux-<arch>"
  bool (*is_newer)(std::string_view candidate, std::string_view current) = nullptr;
  std::optional<std::string> (*version_from_url)(std::string_view url) = nullptr;
};
void set_update_version_rules(UpdateVersionRules rules);

// The overall limit of the manifest fetch (15 s; tests shorten it).
std::chrono::milliseconds& update_fetch_limit();
UpdateVersionRules update_version_rules();

// The channel (ORVANTA_UPDATE_CHANNEL trimmed, else "official") and the
// source URL (ORVANTA_UPDATE_SOURCE_URL, else ORVANTA_UPDATE_ENDPOINT, trimmed;
// blank: the build default ORV_DEFAULT_UPDATE_ENDPOINT).
std::string update_channel_setting();
std::string update_source_setting();

// The reply before the fetch.
nlohmann::json update_check_skeleton(const RuntimeEnv& env, const std::string& channel, const std::string& url);

// The platform key chosen from the manifest (preferred, then fallback; url
// and signature not blank), or none.
std::optional<std::string> select_update_platform(const nlohmann::json& manifest, const UpdateVersionRules& rules);
// The chosen entry's version: its `version`, else the URL's, else the
// manifest's when no other platform key is listed.
std::optional<std::string> update_platform_version(const nlohmann::json& manifest, const std::string& key,
                                                   const UpdateVersionRules& rules);

// Completes `reply` from a parsed manifest.
void apply_update_manifest(nlohmann::json& reply, nlohmann::json manifest, std::string_view app_version,
                           const UpdateVersionRules& rules);

// The whole check: one fetch (15 s for the whole exchange), failures in
// source.last_error. Never fails.
Task<nlohmann::json> run_update_check(AppState& state);

}  // namespace orv::diagnostics
