// The request texts of the server-package machinery: data-service URLs with
// their access token, the time limit of a data-service fetch, and the failure
// detail of an HTTP status. A URL written into a message or a log carries no
// query, so that neither the token nor a signature leaves the process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv::history {

// Shipped default of the data-service access token (ORV_DATA_SERVER_TOKEN).
inline constexpr std::string_view kDefaultDataServerToken = "blue-hatch";

// ORV_DATA_SERVER_TOKEN as it stands (even empty), else the default.
std::string data_server_token();

// ORV_DATA_SERVER_TIMEOUT in seconds (digits, optional "+"; 0 becomes 1);
// 5 when unset or unreadable. Applies to the head and to the body separately.
std::chrono::seconds data_server_timeout();

// base (trailing '/' removed) + "/" + path (leading '/' removed), or the path
// itself when it is an http(s) URL; then "?" or "&", "token=" and the
// percent-encoded token.
std::string data_server_url(std::string_view base, std::string_view path);

// `url` cut at its first '?' or '#'.
std::string url_without_query(std::string_view url);

// "server_package_http_status: HTTP status client error (404 Not Found) for
// url (<url without query>)"; "server error" from 500; no phrase when the
// status has no standard one.
std::string data_server_status_failure(unsigned status, std::string_view url);

}  // namespace orv::history
