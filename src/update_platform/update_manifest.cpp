#include "update_platform/update_manifest.hpp"

#include <chrono>
#include <vector>

#include "backend/core/http_client.hpp"
#include "backend/core/runtime_env.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/http_status_text.hpp"
#include "platform/outbound_http.hpp"
#include "platform/utf8.hpp"
#include "json_reader.hpp"
#include "record_codec.hpp"

#ifndef ORV_DEFAULT_UPDATE_ENDPOINT
#define ORV_DEFAULT_UPDATE_ENDPOINT "https://update.orvanta.invalid/app/update/latest"
#endif

namespace orv::update {

namespace {

using namespace cme::codec;
constexpr TableOptions kOpenObject{.object_only = true};
constexpr cme::Presence kOptional = cme::Presence::kNullable;

constexpr auto kPlatformTable = table<UpdatePlatform>(
    "struct UpdatePlatform", kOpenObject,
    field<Nullable<Text>>("version", &UpdatePlatform::version, kOptional),
    field<Nullable<Any>>("notes", &UpdatePlatform::notes, kOptional),
    field<Text>("url", &UpdatePlatform::url),
    field<Nullable<Text>>("signature", &UpdatePlatform::signature, kOptional),
    field<Nullable<Text>>("sha256", &UpdatePlatform::sha256, kOptional),
    field<Nullable<U64>>("size_bytes", &UpdatePlatform::size_bytes, kOptional));

// Read-only codec of one platform entry (the manifest is never written here).
struct PlatformCodec {
  using type = UpdatePlatform;
  static cme::Result<type> read(cme::JsonRef v) { return read_with(kPlatformTable, v); }
};

constexpr auto kManifestTable = table<UpdateManifest>(
    "struct UpdateManifest", kOpenObject,
    field<Text>("version", &UpdateManifest::version),
    field<Nullable<Text>>("notes", &UpdateManifest::notes, kOptional),
    field<Nullable<Text>>("pub_date", &UpdateManifest::pub_date, kOptional),
    field<Map<PlatformCodec>>("platforms", &UpdateManifest::platforms));

bool usable(const UpdatePlatform& p) {
  return !trim_unicode_white_space(p.url).empty() && p.signature && !trim_unicode_white_space(*p.signature).empty();
}

// ---- semantic versions ----------------------------------------------------

bool is_ident_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return !s.empty();
}

// The value of a run of ASCII digits, or nothing beyond 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A core number: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> core_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return digits_value(s);
}

// Splits at dots; every identifier non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string_view>> identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_ident_char(c)) return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Precedence of two pre-release identifiers: numeric ones by value (no
// leading zeros, so by length, then bytes), below alphanumeric ones, which
// compare by bytes.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na != nb) return na ? -1 : 1;
  if (na && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_semver(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::string_view strip_v(std::string_view s) {
  s = trim_unicode_white_space(s);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Every maximal run of ASCII digits as a number; a run beyond 64 bits is 0.
std::vector<std::uint64_t> digit_runs(std::string_view s) {
  std::vector<std::uint64_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_ascii_digit(s[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && is_ascii_digit(s[end])) ++end;
    out.push_back(digits_value(s.substr(i, end - i)).value_or(0));
    i = end;
  }
  return out;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view s) {
  const size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(s.substr(plus + 1))) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemanticVersion v;
  const size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(s.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (auto id : *pre)
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre = std::move(*pre);
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = core_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return v;
}

void update_log(const UpdateLog& log, std::string_view message) {
  if (log) {
    log(message);
    return;
  }
  (void)launcher_log_append("updater " + std::string(message));
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  if (!doc) return fail(std::string(kManifestInvalid), doc.error().detail.empty() ? doc.error().code : doc.error().detail);
  auto manifest = read_with(kManifestTable, doc->root());
  if (!manifest) return fail(std::string(kManifestInvalid), manifest.error().detail);
  return std::move(*manifest);
}

std::optional<std::string> update_endpoint_setting() {
  if (auto raw = env::get("ORVANTA_UPDATE_ENDPOINT"); raw && is_valid_utf8(*raw)) {
    const std::string_view value = trim_unicode_white_space(*raw);
    if (!value.empty()) return std::string(value);
  }
  const std::string_view builtin = trim_unicode_white_space(ORV_DEFAULT_UPDATE_ENDPOINT);
  if (builtin.empty()) return std::nullopt;
  return std::string(builtin);
}

UpdateTransfer update_transfer(const net::HttpClient& client, const net::HttpRequest& request,
                               const std::function<bool(std::string_view chunk)>& on_data) {
  UpdateTransfer t;
  net::ResponseSink sink;
  sink.on_head = [&](int status, std::string_view, const std::vector<net::Header>&) {
    t.head_seen = true;
    t.status = status;
    return t.status_ok();
  };
  sink.on_data = on_data;
  t.sent = client.send_streaming(request, sink);
  return t;
}

Result<UpdateManifest> fetch_update_manifest(std::string_view endpoint, const std::atomic<bool>* cancel) {
  net::ClientBuilder builder = proxied_client_builder();
  builder.total_timeout = std::chrono::seconds(30);
  auto client = builder.build();
  if (!client) return fail(std::string(kClientInitFailed), "更新器网络初始化失败: " + client.error().message);

  net::HttpRequest request;
  request.url = std::string(endpoint);
  request.headers.push_back({"cache-control", "no-cache"});
  // The reader refuses a longer text unread, so nothing past it is received.
  request.max_body_bytes = cme::kJsonMaxInput;
  request.cancel = cancel;
  std::string body;
  const UpdateTransfer t = update_transfer(**client, request, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (t.head_seen && !t.status_ok()) {
    return fail(std::string(kManifestFetchFailed), "读取更新清单失败 HTTP " + http::status_with_reason(t.status));
  }
  if (!t.sent && t.sent.error().code == "body_too_large") {
    return fail(std::string(kManifestInvalid), "更新清单格式异常: document larger than 64 MiB");
  }
  if (!t.sent) return fail(std::string(kManifestFetchFailed), "读取更新清单失败: " + t.sent.error().message);
  auto manifest = parse_update_manifest(body);
  if (!manifest) return fail(std::string(kManifestInvalid), "更新清单格式异常: " + manifest.error().message);
  return manifest;
}

std::optional<SelectedUpdatePlatform> update_platform_select(const UpdateManifest& manifest, const PlatformKeys& keys) {
  if (manifest.platforms.empty()) return std::nullopt;
  const UpdatePlatform* taken = nullptr;
  for (const std::string* key : {&keys.preferred, &keys.fallback}) {
    auto it = manifest.platforms.find(*key);
    if (it != manifest.platforms.end() && usable(it->second)) {
      taken = &it->second;
      break;
    }
  }
  if (taken == nullptr) return std::nullopt;

  std::string version;
  if (taken->version) version = std::string(trim_unicode_white_space(*taken->version));
  if (version.empty()) version = version_from_package_url(taken->url).value_or("");
  if (version.empty()) {
    bool only_ours = true;
    for (const auto& [key, entry] : manifest.platforms) {
      if (key != keys.preferred && key != keys.fallback) only_ours = false;
    }
    if (only_ours) version = std::string(trim_unicode_white_space(manifest.version));
  }
  if (version.empty()) return std::nullopt;

  return SelectedUpdatePlatform{std::move(version), taken->url, *taken->signature, taken->sha256,
                                taken->size_bytes, taken->notes};
}

bool version_is_newer(std::string_view candidate, std::string_view reference) {
  auto a = parse_semantic_version(strip_v(candidate));
  auto b = parse_semantic_version(strip_v(reference));
  if (a && b) return compare_semver(*a, *b) > 0;
  auto x = digit_runs(candidate);
  auto y = digit_runs(reference);
  const size_t n = std::max<size_t>({x.size(), y.size(), 3});
  x.resize(n, 0);
  y.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

}  // namespace orv::update
