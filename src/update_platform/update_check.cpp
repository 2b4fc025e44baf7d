/*
 * Answers one update check as JSON text. The settings are read first, and without both of them the
 * check ends before any fetch; otherwise the manifest is fetched, an entry is selected from it and
 * its version is compared with the running one. Only a failed fetch comes back as an error; the
 * other outcomes are replies built on the same three starting members.
 */
#include "update_platform/update_check.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "platform/utf8.hpp"
#include "update_platform/update_signature.hpp"

namespace orv::update {

namespace {

using nlohmann::json;

long long check_elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // The clock can be supplied by the caller, so a time before the start is logged as 0, not as a
  // negative duration.
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// The notes shown for a newer release: the entry's own text, else the
// manifest's when it announces exactly the entry's version, else null.
json release_notes(const UpdateManifest& manifest, const SelectedUpdatePlatform& entry) {
  // Notes of another JSON type count as absent and fall through, while an empty string is still
  // the entry's own text and wins.
  if (entry.notes && entry.notes->type() == cme::JsonType::kString) return entry.notes->as_string();
  if (trim_unicode_white_space(manifest.version) == entry.version && manifest.notes) return *manifest.notes;
  return nullptr;
}

}  // namespace

Result<std::string> check_update_body(const UpdateCheckPorts& ports) {
  auto now = [&] { return ports.now ? ports.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  const std::string current = ports.current_version.empty() ? std::string(kAppVersion) : ports.current_version;
  const auto endpoint = update_endpoint_setting();
  const auto pubkey = update_public_key_setting();
  update_log(ports.log, "check_start current_version=" + current +
                            " endpoint_configured=" + (endpoint ? "true" : "false") +
                            " pubkey_configured=" + (pubkey ? "true" : "false"));

  json reply = {{"s", "ok"}, {"configured", true}, {"current_version", current}};
  // One missing setting is enough to stop here; the reply names the running version as the latest.
  if (!endpoint || !pubkey) {
    update_log(ports.log, "check_skip reason=not_configured");
    reply["configured"] = false;
    reply["latest_version"] = current;
    reply["update_available"] = false;
    reply["message"] = "更新通道未配置";
    return reply.dump();
  }

  auto manifest = fetch_update_manifest(*endpoint, ports.cancel);
  if (!manifest) {
    update_log(ports.log, "check_error stage=manual_manifest error=" + manifest.error().message);
    return std::unexpected(manifest.error());
  }

  auto entry = update_platform_select(*manifest);
  // No selected entry and an entry that is not newer share the reply at the end, so latest_version
  // there is the running version even when the manifest names an older one.
  if (entry && version_is_newer(entry->version, current)) {
    update_log(ports.log, "check_ok update_available=true latest_version=" + entry->version +
                              " elapsed_ms=" + std::to_string(check_elapsed_ms(start, now())));
    reply["latest_version"] = entry->version;
    reply["update_available"] = true;
    reply["notes"] = release_notes(*manifest, *entry);
    reply["pub_date"] = manifest->pub_date ? json(*manifest->pub_date) : json(nullptr);
    reply["notes_version"] = entry->version;
    reply["package_url"] = entry->url;
    reply["sha256"] = entry->sha256 ? json(*entry->sha256) : json(nullptr);
    reply["size_bytes"] = entry->size_bytes ? json(*entry->size_bytes) : json(nullptr);
    return reply.dump();
  }

  update_log(ports.log, "check_ok update_available=false elapsed_ms=" + std::to_string(check_elapsed_ms(start, now())));
  reply["latest_version"] = current;
  reply["update_available"] = false;
  reply["notes"] = "";
  reply["pub_date"] = nullptr;
  return reply.dump();
}

}  // namespace orv::update
