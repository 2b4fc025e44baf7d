// Every exchange with the account service: building the request (base URL,
// bearer, storage-version and If-Match headers, JSON body), sending it on a
// fresh service client, reading and parsing the reply, the Retry-After value,
// and the short, stable text of a failed exchange. Around each exchange,
// lines go to "account_network.log" in the log folder: categories, flags and
// whitelisted service codes only, never tokens, bodies, passwords, proxy
// addresses or error messages.
//
// A base URL that is not loopback must be https: the exchange then fails
// before sending, so that passwords and tokens never travel in the clear.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async_runtime.hpp"

namespace orv {
struct AppState;
namespace net {
struct TransferFailure;
}
}  // namespace orv

namespace orv::account {

struct AccountRequest {
  std::string method = "GET";
  std::string path;                   // on the account service, starting with "/"
  std::optional<nlohmann::json> body;  // sent as application/json
  std::optional<std::string> bearer;   // access token; never logged
  std::optional<uint64_t> if_match;
  // Bytes already checked to be one JSON value, sent as received as
  // application/json; takes the place of `body`.
  std::optional<std::string> raw_body;
};

// A completed exchange, whatever its status.
struct AccountReply {
  uint16_t status = 0;
  // The parsed body; {"detail":{"error":"account_invalid_response"}} when the
  // body was not JSON (then `invalid_json`).
  nlohmann::json body;
  bool invalid_json = false;
  std::optional<uint64_t> retry_after;  // whole seconds
};

// A failed exchange: "<prefix>:<category>" and whether the request cannot
// have reached the service (safe to repeat).
struct AccountRequestError {
  std::string text;
  bool request_not_sent = false;
};

using AccountExchange = std::expected<AccountReply, AccountRequestError>;

// Runs one exchange with the state's account service. Errors:
// "account_client_failed:<category>" (client set-up, or a non-loopback base
// that is not https: "insecure_endpoint"; never sent),
// "account_network_failed:<category>" (sending), "account_read_failed:<category>"
// (reading the body). A reply of any status is not an error; a 3xx is returned
// as it came, never followed.
Task<AccountExchange> execute_account_request(AppState& state, AccountRequest request);

// The Retry-After value in whole seconds: visible ASCII and tabs only, then,
// trimmed, decimal digits with an optional leading "+" that fit 64 bits.
// Anything else (a date, "7.5", "-7", "") gives none.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// The failure category of a failed transfer, judged by its numbers: a proxy
// that refused the tunnel, TLS verify results and curl codes first, then the
// socket error number; else
// "timeout", "connect_error" or "request_error". `causes` receives the
// per-cause entries of the log detail.
std::string classify_transfer_failure(const net::TransferFailure& failure, nlohmann::json* causes = nullptr);

// The "target" member of a log line: host ("custom_endpoint" for hosts other
// than loopback and the built-in service hosts), port, scheme and the path
// reduced to the known account paths.
nlohmann::json network_target(std::string_view url, std::string_view path);

// One description per proxy variable that is set (name, configured and, except
// for no_proxy, parsed, scheme, host_kind, port, credentials_present); never
// the address or the credentials themselves.
nlohmann::json describe_proxy_environment();

// "unknown" (not a URL), "loopback_direct", "direct" or "proxy".
std::string classify_route_kind(std::string_view url);

}  // namespace orv::account
