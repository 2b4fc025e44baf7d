/*
 * Works out the base URLs of two services and checks and prepares what calls to them need.
 * load_endpoints_file turns the file into optional values, then resolves each URL on its own
 * through resolve_endpoint_url, so a broken file costs only the file's values and the environment
 * still counts. Nothing is cached between calls. market_router_base_url derives its base from the
 * resolved result but does not vet it; market_router_base_allowed is a separate step for the
 * caller.
 */
#include "backend/core/config.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "derive/text_trim.hpp"
#include "json_reader.hpp"

#include "backend/core/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

#ifndef ORV_DEFAULT_DATA_API_URL
// A build that sets its own value must leave off the trailing "/": resolve_endpoint_url returns
// the fallback uncleaned, while EndpointsFile promises none.
#define ORV_DEFAULT_DATA_API_URL "https://data-api.orvanta.invalid"
#endif
#ifndef ORV_DEFAULT_AUTH_API_URL
#define ORV_DEFAULT_AUTH_API_URL "https://auth-api.orvanta.invalid"
#endif

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDataApiVars[] = {"ORV_DATA_SERVER_URL"};
// Order is precedence: a later name counts only when each one before it is unset or unusable, so
// reordering changes which address wins where several are set.
constexpr const char* kAuthApiVars[] = {
    "ORVANTA_AUTH_SERVER_URL", "ORV_KLINE_DATA_COS_SIGN_BASE_URL",
    "ORV_MARKET_DATA_COS_SIGN_BASE_URL", "ORV_AUCTION_COS_SIGN_BASE_URL",
    "ORV_RANKING_COS_SIGN_BASE_URL"};

// Trims Unicode white space at both ends, then removes every trailing "/".
std::string clean_url(std::string_view text) {
  text = cme::trim_unicode_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Keep this order: parse_endpoints_text picks the target by index, 0 for data_api and 1 for
// auth_api.
constexpr cme::FieldSpec kEndpointsFields[] = {{"data_api", cme::Presence::kNullable},
                                               {"auth_api", cme::Presence::kNullable}};
constexpr cme::RecordShape kEndpointsShape{"struct EndpointsFile", kEndpointsFields};

}  // namespace

std::string_view default_data_api_url() { return ORV_DEFAULT_DATA_API_URL; }
std::string_view default_auth_api_url() { return ORV_DEFAULT_AUTH_API_URL; }

std::string resolve_endpoint_url(std::span<const char* const> names,
                                 const std::optional<std::string>& file_value,
                                 std::string_view fallback) {
  for (const char* name : names) {
    auto raw = env::get(name);
    // An unusable value does not end the search: with " / " in the only variable, cleaning leaves
    // nothing and the file value is tried next.
    if (!raw || !is_valid_utf8(*raw)) continue;
    if (std::string cleaned = clean_url(*raw); !cleaned.empty()) return cleaned;
  }
  if (file_value) {
    if (std::string cleaned = clean_url(*file_value); !cleaned.empty()) return cleaned;
  }
  return std::string(fallback);
}

EndpointsParse parse_endpoints_text(std::string_view text) {
  // The strict reader: every failure, a value of the wrong type included,
  // names its line and column; only the two members read may not repeat.
  EndpointsParse out;
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument, kJsonDocumentMaxDepth);
  if (!doc) {
    out.error = doc.error().detail.empty() ? doc.error().code : doc.error().detail;
    return out;
  }
  EndpointsFileValues values;
  auto read = cme::decode_record(doc->root(), kEndpointsShape, [&](std::size_t field, cme::JsonRef v) -> cme::Status {
    auto& slot = field == 0 ? values.data_api : values.auth_api;
    return cme::assign(slot, cme::read_nullable_text(v));
  });
  if (!read) {
    out.error = read.error().detail.empty() ? read.error().code : read.error().detail;
    return out;
  }
  // Handed over only after the whole record has decoded, so a bad auth_api also discards a good
  // data_api.
  out.values = std::move(values);
  return out;
}

EndpointsFile load_endpoints_file(const fs::path& app_data_dir) {
  std::optional<EndpointsFileValues> file;
  const fs::path path = app_data_dir / "endpoints.json";
  Result<std::string> text = read_data_file(path);
  // A missing file is normal and stays silent; other read failures are reported.
  if (!text && text.error().code != "not_found") {
    std::fprintf(stderr, "endpoints.json read error (falling back to defaults): %s\n",
                 text.error().message.c_str());
  } else if (text && !is_valid_utf8(*text)) {
    std::fprintf(stderr, "endpoints.json read error (falling back to defaults): %s\n",
                 "stream did not contain valid UTF-8");
  } else if (text) {
    EndpointsParse parsed = parse_endpoints_text(*text);
    if (parsed.values) {
      file = std::move(parsed.values);
    } else {
      std::fprintf(stderr, "endpoints.json parse error (falling back to defaults): %s\n",
                   parsed.error.c_str());
    }
  }
  EndpointsFile out;
  out.data_api = resolve_endpoint_url(kDataApiVars, file ? file->data_api : std::nullopt,
                                      default_data_api_url());
  out.auth_api = resolve_endpoint_url(kAuthApiVars, file ? file->auth_api : std::nullopt,
                                      default_auth_api_url());
  return out;
}

std::string market_router_base_url(const EndpointsFile& endpoints) {
  std::string_view base = endpoints.data_api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool market_router_base_allowed(std::string_view base) {
  if (url_is_loopback(base)) return true;
  // A base that does not parse as an absolute URI, such as one without a scheme, is refused; plain
  // http passes only through the loopback test above.
  auto parsed = boost::urls::parse_uri(base);
  return parsed && parsed->scheme() == "https";
}

net::ClientBuilder transport_client_builder() {
  net::ClientBuilder b = fresh_client_builder();
  b.follow_redirects = false;
  b.idle_pool_keep = std::chrono::seconds(600);
  // Probing starts well within the 600 s an idle connection may be kept, so a dead peer can be
  // noticed while the connection still waits in the pool.
  b.tcp_keepalive_idle = std::chrono::seconds(60);
  b.max_idle_per_host = 8;
  return b;
}

}  // namespace orv
