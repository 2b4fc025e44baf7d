/*
 * Finds out whether a newer build is offered by fetching a manifest and merging it into a prepared
 * reply. run_update_check builds the skeleton first, which is already a complete "no update"
 * answer, so a failure only adds source.last_error and returns it. After a good fetch,
 * apply_update_manifest uses select_update_platform and then update_platform_version to decide
 * what is offered. The version rules are process-wide state behind a mutex and must be installed
 * before a check can offer anything.
 */
#include "backend/diagnostics/update_check.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

#ifndef ORV_DEFAULT_UPDATE_ENDPOINT
#define ORV_DEFAULT_UPDATE_ENDPOINT "https://update.orvanta.invalid/app/update/latest"
#endif

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

// Function-local statics are built on first use, so rules can be installed during start-up in any
// order. The slot is touched only with this mutex held.
std::mutex& update_rules_mutex() {
  static std::mutex m;
  return m;
}
UpdateVersionRules& update_rules_slot() {
  static UpdateVersionRules rules;
  return rules;
}

// Tells unset from blank: a variable that is unset or not UTF-8 gives nothing, a blank one gives
// an empty string. update_source_setting relies on the difference.
std::optional<std::string> update_text_setting(const char* name) {
  auto v = env::get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return std::string(user_data::trim_unicode(*v));
}

std::string update_trim(const Json& v) { return v.is_string() ? std::string(user_data::trim_unicode(v.get<std::string>())) : ""; }

// Rules that were not installed leave an empty key, which is refused here. The url and signature
// must be strings that are not blank; this looks at their presence only.
bool update_entry_usable(const Json& platforms, const std::string& key) {
  if (key.empty() || !platforms.contains(key)) return false;
  const Json& e = platforms[key];
  return e.is_object() && e.contains("url") && !update_trim(e["url"]).empty() && e.contains("signature") &&
         !update_trim(e["signature"]).empty();
}

}  // namespace

std::chrono::milliseconds& update_fetch_limit() {
  static std::chrono::milliseconds limit{15000};
  return limit;
}

void set_update_version_rules(UpdateVersionRules rules) {
  std::lock_guard lock(update_rules_mutex());
  update_rules_slot() = std::move(rules);
}

UpdateVersionRules update_version_rules() {
  std::lock_guard lock(update_rules_mutex());
  return update_rules_slot();
}

std::string update_channel_setting() {
  auto v = update_text_setting("ORVANTA_UPDATE_CHANNEL");
  return v && !v->empty() ? *v : "official";
}

std::string update_source_setting() {
  std::optional<std::string> chosen = update_text_setting("ORVANTA_UPDATE_SOURCE_URL");
  // The second variable is read only when the first is unset or not UTF-8: with the first set to
  // spaces, the build default is used even if the second names a URL.
  if (!chosen) chosen = update_text_setting("ORVANTA_UPDATE_ENDPOINT");
  if (chosen && !chosen->empty()) return *chosen;
  return ORV_DEFAULT_UPDATE_ENDPOINT;
}

Json update_check_skeleton(const RuntimeEnv& env, const std::string& channel, const std::string& url) {
  const Json empty_platform = {{"url", nullptr}, {"signature", nullptr}};
  Json out = Json::object();
  out["s"] = "ok";
  out["product_name"] = "Orvanta";
  out["current_version"] = env.app_version;
  out["latest_version"] = env.app_version;
  out["update_available"] = false;
  out["update_channel"] = channel;
  out["min_macos"] = "13.0";
  out["source"] = {{"configured", true}, {"kind", "static_json_or_server"}, {"url", url}, {"network_fetch_enabled", true}};
  out["latest"] = {{"version", env.app_version},
                   {"notes", ""},
                   {"pub_date", nullptr},
                   {"minimum_system_version", "13.0"},
                   {"platforms",
                    {{"darwin-aarch64-app", empty_platform},
                     {"darwin-aarch64", empty_platform},
                     {"windows-x86_64-nsis", empty_platform}}}};
  out["policy"] = {{"auto_download", false},
                   {"auto_install", false},
                   {"requires_user_confirmation", true},
                   {"package_signature_required", true},
                   {"preserve_user_data", true}};
  out["user_data_policy"] = {
      {"app_bundle_replaced", true}, {"user_data_preserved", true}, {"user_data_dir", env.app_data_dir.string()}};
  // The JSON library turns a brace list into an object only when every element is a pair starting
  // with a string, so {"url", "signature"} stays an array.
  out["manifest_schema"] = {
      {"required_top_level", {"version", "notes", "pub_date", "platforms"}},
      {"required_platform_fields", {"url", "signature"}},
      {"reserved_platforms",
       {"darwin-aarch64-app", "darwin-aarch64", "darwin-x86_64-app", "darwin-x86_64", "windows-x86_64-nsis",
        "windows-x86_64-msi"}}};
  return out;
}

std::optional<std::string> select_update_platform(const Json& m, const UpdateVersionRules& rules) {
  if (!m.is_object() || !m.contains("platforms") || !m["platforms"].is_object()) return std::nullopt;
  // A preferred entry with a blank url or signature does not end the search: the fallback key is
  // tried next.
  for (const std::string& key : {rules.preferred_key, rules.fallback_key})
    if (update_entry_usable(m["platforms"], key)) return key;
  return std::nullopt;
}

std::optional<std::string> update_platform_version(const Json& m, const std::string& key,
                                                   const UpdateVersionRules& rules) {
  // Needs a key that select_update_platform returned, because [] on a const Json requires the key
  // to exist.
  const Json& entry = m["platforms"][key];
  if (const std::string v = entry.contains("version") ? update_trim(entry["version"]) : ""; !v.empty()) return v;
  if (entry.contains("url") && entry["url"].is_string() && rules.version_from_url != nullptr)
    if (auto v = rules.version_from_url(entry["url"].get<std::string>())) return v;
  const Json* platforms = m.contains("platforms") ? &m["platforms"] : nullptr;
  bool only_ours = platforms == nullptr || !platforms->is_object() || platforms->empty();
  if (!only_ours) {
    only_ours = true;
    for (auto& [k, v] : platforms->items())
      if (k != rules.preferred_key && k != rules.fallback_key) only_ours = false;
  }
  // With another platform listed, the top-level version may describe that platform's build.
  // Suppose the rules name linux-x86_64-app and linux-x86_64 and our entry gives no version: a
  // manifest that also lists darwin-aarch64 yields nothing, and one without it yields the
  // top-level version.
  if (!only_ours) return std::nullopt;
  const std::string top = m.contains("version") ? update_trim(m["version"]) : "";
  if (top.empty()) return std::nullopt;
  return top;
}

void apply_update_manifest(Json& reply, Json m, std::string_view app_version, const UpdateVersionRules& rules) {
  const auto key = select_update_platform(m, rules);
  std::optional<std::string> version;
  if (key) version = update_platform_version(m, *key, rules);
  // When no version was found the running one stands in, so is_newer compares it with itself.
  const std::string latest = version ? *version : std::string(app_version);
  const bool available = key && rules.is_newer != nullptr && rules.is_newer(latest, app_version);
  reply["latest_version"] = latest;
  reply["update_available"] = available;
  reply["source"]["platform_available"] = key.has_value();
  if (key) reply["source"]["selected_platform"] = *key;
  std::string notes;
  if (key && version) {
    const Json& entry = m["platforms"][*key];
    // The entry's own notes win, even when empty. The top-level notes serve only when the
    // top-level version equals the chosen one: with 1.5 at the top and 1.4 chosen, the notes stay
    // empty.
    if (entry.contains("notes") && entry["notes"].is_string()) {
      notes = entry["notes"].get<std::string>();
    } else if (m.contains("notes") && m["notes"].is_string() && m.contains("version") &&
               update_trim(m["version"]) == *version) {
      notes = m["notes"].get<std::string>();
    }
  }
  // Overwrites the manifest's notes, even with an empty string, so the reply does not show notes
  // that belong to another build.
  if (m.is_object()) m["notes"] = notes;
  reply["latest"] = std::move(m);
}

Task<Json> run_update_check(AppState& state) {
  const std::string url = update_source_setting();
  Json reply = update_check_skeleton(state.runtime, update_channel_setting(), url);
  net::ClientBuilder builder = proxied_client_builder();
  builder.total_timeout = update_fetch_limit();
  auto client = builder.build();
  if (!client) {
    reply["source"]["last_error"] = "update_manifest_fetch: " + client.error().message;
    co_return reply;
  }
  net::HttpRequest request;
  request.url = url;
  request.headers.push_back({"cache-control", "no-cache"});
  request.max_body_bytes = kJsonReplyCap;
  Result<net::HttpResponse> got = std::unexpected(Error{"request_failed", ""});
  // A status that is not a manifest's is taken at the head: its body is
  // never waited for.
  co_await run_outbound([&]() noexcept {
    got = net::send_reading_body_if(**client, request, [](int status) { return status >= 200 && status <= 299; });
  });
  if (!got) {
    reply["source"]["last_error"] = "update_manifest_fetch: " + got.error().message;
    co_return reply;
  }
  // A 204 sends the skeleton out unchanged and without last_error. It is tested before the parse,
  // since an empty body is not JSON and would be reported as a failure.
  if (got->status == 204) co_return reply;
  if (got->status < 200 || got->status > 299) {
    reply["source"]["last_error"] = "update_manifest_http_" + std::to_string(got->status);
    co_return reply;
  }
  // The manifest is handed back in the reply: nesting past the cap is refused
  // like any text that is not one JSON text (a byte-order mark, a NUL and
  // what follows it), before it is written.
  Json manifest;
  if (JsonParse read = parse_json_text(got->body, manifest); !read.ok) {
    reply["source"]["last_error"] = "update_manifest_json: " + read.error;
    co_return reply;
  }
  // The rules are copied after the fetch, so rules installed while it ran still count.
  apply_update_manifest(reply, std::move(manifest), state.runtime.app_version, update_version_rules());
  co_return reply;
}

}  // namespace orv::diagnostics
