// Endpoint settings: the base URLs of the maker's data and account services,
// and the settings of the transport client.
//
// Each URL comes from the first usable environment variable of its list, else
// from the optional, read-only file <data>/endpoints.json, else from the build's
// default. Every call reads the file and the environment afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/outbound_http.hpp"

namespace orv {

struct EndpointsFile {
  std::string data_api;  // base URL of the data service, no trailing "/"
  std::string auth_api;  // base URL of the account service, no trailing "/"
};

// Built-in defaults (settings of the build).
std::string_view default_data_api_url();
std::string_view default_auth_api_url();

// Takes the application data folder; returns both URLs. Never fails: an
// unreadable or invalid endpoints.json is reported on standard error
// ("endpoints.json read error ..." / "endpoints.json parse error ...") and ignored.
EndpointsFile load_endpoints_file(const std::filesystem::path& app_data_dir);

// Takes variable names in precedence order, the file's value (if any) and the
// default. Returns the first variable that is set, valid UTF-8 and not empty
// after trimming blanks and removing trailing "/"; else the file value cleaned
// the same way when something remains; else `fallback` unchanged.
std::string resolve_endpoint_url(std::span<const char* const> names,
                                 const std::optional<std::string>& file_value,
                                 std::string_view fallback);

// The file's two values (each absent when missing or null), or the parse error
// text with line and column. Accepts an object with optional string-or-null
// members `data_api` and `auth_api` (others ignored, duplicates refused), or an
// array of exactly two strings-or-null.
struct EndpointsFileValues {
  std::optional<std::string> data_api;
  std::optional<std::string> auth_api;
};
struct EndpointsParse {
  std::optional<EndpointsFileValues> values;
  std::string error;  // set when values is empty
};
EndpointsParse parse_endpoints_text(std::string_view text);

// The market router's base URL: the data service's `data_api` (the router
// answers under the same base) with every trailing "/" removed.
std::string market_router_base_url(const EndpointsFile& endpoints);
// True when `base` may carry bearer tokens: scheme https, or a loopback host.
// Every market router call checks its base with this before it sends.
bool market_router_base_allowed(std::string_view base);

// The transport client's builder: a fresh builder that follows no redirects,
// keeps idle connections 600 s (at most 8 per host) and starts TCP keep-alive
// after 60 s. The proxy rule is applied on top by its holder.
net::ClientBuilder transport_client_builder();

}  // namespace orv
