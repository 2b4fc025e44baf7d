// The update manifest that both updater commands read: where it comes from,
// how it is fetched and read, which of its platform entries applies to this
// build, and how two version texts compare. The commands call these in that
// order: endpoint, fetch, select, compare. Nothing is cached between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.hpp"
#include "platform/error.hpp"
#include "platform/outbound_http.hpp"
#include "update_platform/update_platform.hpp"

namespace orv::update {

// One value of the manifest's `platforms` object.
struct UpdatePlatform {
  std::optional<std::string> version;
  std::optional<cme::JsonValue> notes;  // any JSON value; only a string is ever shown
  std::string url;                      // a gzip-compressed tar of the installed folder
  std::optional<std::string> signature;  // base64 of the minisign signature file
  std::optional<std::string> sha256;     // hexadecimal digest of the package
  std::optional<std::uint64_t> size_bytes;
};

// The document at the update endpoint.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // passed through as text
  std::map<std::string, UpdatePlatform> platforms;  // a repeated key keeps its later entry
};

// The entry chosen for this build, with its resolved version.
struct SelectedUpdatePlatform {
  std::string version;  // non-empty, trimmed
  std::string url;
  std::string signature;  // non-blank
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<cme::JsonValue> notes;
};

// Error codes of this module; the message is the text the page shows.
inline constexpr std::string_view kClientInitFailed = "update_client_init_failed";
inline constexpr std::string_view kManifestFetchFailed = "update_manifest_fetch_failed";
inline constexpr std::string_view kManifestInvalid = "update_manifest_invalid";

// Takes the manifest's bytes. Returns the record, or the reader's description
// of the first fault: unknown members are skipped, a repeated member is
// "duplicate field `name`", an absent required one "missing field `name`",
// absent or null optional members are unset, wrong types and trailing text fail.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// ORVANTA_UPDATE_ENDPOINT trimmed of white space, when set, valid UTF-8 and
// not blank; else the built-in endpoint; nothing only when that is empty too.
std::optional<std::string> update_endpoint_setting();

// Takes the endpoint and an optional cancel flag. GETs it (proxy-aware client,
// 30 s for the whole exchange, "cache-control: no-cache"), judges the status
// on the reply's head and then reads the manifest. Blocks the calling thread;
// a set flag ends the request at once. Fails with "更新器网络初始化失败: {}",
// "读取更新清单失败: {}", "读取更新清单失败 HTTP {status reason}" or "更新清单格式异常: {}".
Result<UpdateManifest> fetch_update_manifest(std::string_view endpoint, const std::atomic<bool>* cancel = nullptr);

// What one GET of the updater came to. A status outside 200-299 ends the
// transfer on the head, so that no body is awaited for it.
struct UpdateTransfer {
  bool head_seen = false;
  int status = 0;
  Result<void> sent;  // the client's outcome (`aborted` after a refused status)
  bool status_ok() const { return status >= 200 && status <= 299; }
};
// Takes the client, the request and the receiver of the body's pieces (false:
// read no more). Sends it, blocking the calling thread.
UpdateTransfer update_transfer(const net::HttpClient& client, const net::HttpRequest& request,
                               const std::function<bool(std::string_view chunk)>& on_data);

// Takes the manifest and the keys to look for (this build's by default).
// Returns the preferred key's entry when usable (url and signature not blank),
// else the fallback key's, with its version resolved from the entry, its URL,
// or the manifest's own version when no other key is listed; nothing when no
// entry is usable or no version resolves.
std::optional<SelectedUpdatePlatform> update_platform_select(const UpdateManifest& manifest,
                                                             const PlatformKeys& keys = this_platform_keys());

// Takes a candidate and a reference version. True when the candidate is
// strictly newer: by semantic-version precedence when both parse (after
// trimming and dropping leading lower-case "v"), else by their digit runs.
bool version_is_newer(std::string_view candidate, std::string_view reference);

// A version under Semantic Versioning 2.0.0: the three numbers and the
// pre-release identifiers (views into the text read); build metadata dropped.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};
// Takes a version text as it stands (no trimming, no "v"). Returns its parts,
// or nothing when it is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Where the commands' progress lines go. Empty: the launcher log, as the line
// "updater <message>"; a failed write never changes an outcome.
using UpdateLog = std::function<void(std::string_view message)>;
void update_log(const UpdateLog& log, std::string_view message);

}  // namespace orv::update
