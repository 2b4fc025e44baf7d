#include "backend/core/config.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

#ifndef ORV_DEFAULT_DATA_API_URL
#define ORV_DEFAULT_DATA_API_URL "https://data-api.orvanta.invalid"
#endif
#ifndef ORV_DEFAULT_AUTH_API_URL
#define ORV_DEFAULT_AUTH_API_URL "https://auth-api.orvanta.invalid"
#endif

namespace orv {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDataApiVars[] = {"ORV_DATA_SERVER_URL"};
constexpr const char* kAuthApiVars[] = {
    "ORVANTA_AUTH_SERVER_URL", "ORV_KLINE_DATA_COS_SIGN_BASE_URL",
    "ORV_MARKET_DATA_COS_SIGN_BASE_URL", "ORV_AUCTION_COS_SIGN_BASE_URL",
    "ORV_RANKING_COS_SIGN_BASE_URL"};

// Trims blanks at both ends, then removes every trailing "/".
std::string clean_url(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// A member value: a string, or null (absent). Anything else is a type error.
bool take_member(const json& value, const char* name, std::optional<std::string>& out,
                 std::string& error) {
  if (value.is_null()) return true;
  if (value.is_string()) {
    out = value.get<std::string>();
    return true;
  }
  error = std::string("invalid type: ") + value.type_name() + ", expected a string or null for `" +
          name + "`";
  return false;
}

}  // namespace

std::string_view default_data_api_url() { return ORV_DEFAULT_DATA_API_URL; }
std::string_view default_auth_api_url() { return ORV_DEFAULT_AUTH_API_URL; }

std::string resolve_endpoint_url(std::span<const char* const> names,
                                 const std::optional<std::string>& file_value,
                                 std::string_view fallback) {
  for (const char* name : names) {
    auto raw = env::get(name);
    if (!raw || !is_valid_utf8(*raw)) continue;
    if (std::string cleaned = clean_url(*raw); !cleaned.empty()) return cleaned;
  }
  if (file_value) {
    if (std::string cleaned = clean_url(*file_value); !cleaned.empty()) return cleaned;
  }
  return std::string(fallback);
}

EndpointsParse parse_endpoints_text(std::string_view text) {
  EndpointsParse out;
  json value;
  // Only the members the file is read for may not repeat; others are skipped.
  static constexpr std::string_view kRead[] = {"data_api", "auth_api"};
  if (JsonParse parsed = parse_json_unique_members(text, value, kRead); !parsed.ok) {
    out.error = std::move(parsed.error);
    return out;
  }
  EndpointsFileValues values;
  if (value.is_object()) {
    if (auto it = value.find("data_api");
        it != value.end() && !take_member(*it, "data_api", values.data_api, out.error)) {
      return out;
    }
    if (auto it = value.find("auth_api");
        it != value.end() && !take_member(*it, "auth_api", values.auth_api, out.error)) {
      return out;
    }
  } else if (value.is_array()) {
    if (value.size() != 2) {
      out.error = "invalid length " + std::to_string(value.size()) + ", expected an array of 2 elements";
      return out;
    }
    if (!take_member(value[0], "data_api", values.data_api, out.error) ||
        !take_member(value[1], "auth_api", values.auth_api, out.error)) {
      return out;
    }
  } else {
    out.error = std::string("invalid type: ") + value.type_name() +
                ", expected an object or an array of 2 elements";
    return out;
  }
  out.values = std::move(values);
  return out;
}

EndpointsFile load_endpoints_file(const fs::path& app_data_dir) {
  std::optional<EndpointsFileValues> file;
  const fs::path path = app_data_dir / "endpoints.json";
  Result<std::string> text = read_data_file(path);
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
  auto parsed = boost::urls::parse_uri(base);
  return parsed && parsed->scheme() == "https";
}

net::ClientBuilder transport_client_builder() {
  net::ClientBuilder b = fresh_client_builder();
  b.follow_redirects = false;
  b.idle_pool_keep = std::chrono::seconds(600);
  b.tcp_keepalive_idle = std::chrono::seconds(60);
  b.max_idle_per_host = 8;
  return b;
}

}  // namespace orv
