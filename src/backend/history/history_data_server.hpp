// The requests of the server-package machinery: data-service URLs with their
// access token, the time limit of a data-service fetch, the fetch itself, and
// the signed object-storage URL from the account service. A URL written into a
// message or a log carries no query, so that neither the token nor a signature
// leaves the process.
//
// Failures are Error values whose `message` is the failure text the callers
// pass on ("server_package_http_status: ...") and whose `code` is its leading
// snake_case word.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}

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

// A failure whose code is the text before its first ':' and whose message is `text`.
Error data_server_failure(std::string text);

// GETs `url` through the state's shared backend client with no headers of its
// own, each of head and body within data_server_timeout(), and a body of at most
// `max_bytes` (longer: "server_package_read_failed: reply larger than ..."). Returns
// the body, or server_package_{request_timeout,request_failed,http_status,read_timeout,read_failed}.
Task<Result<std::string>> data_server_get(AppState& state, std::string url, std::uint64_t max_bytes);

// Reads a signing answer: `download_url` when not blank, else `url`, returned
// untrimmed. Refuses bad JSON ("cos_sign_json: ...") and "cos_sign_missing_url".
Result<std::string> read_cos_sign_response(std::string_view body);

// <auth_api without trailing '/'>/downloads/cos/sign?key=<encoded key>; no token.
std::string cos_sign_request_url(std::string_view auth_api, std::string_view storage_key);

// Asks the account service for a signed URL of `storage_key`. Returns the URL,
// or the fetch's failure unchanged, or the failures of read_cos_sign_response.
Task<Result<std::string>> cos_sign_url(AppState& state, std::string storage_key);

}  // namespace orv::history
