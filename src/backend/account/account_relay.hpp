// The helpers through which the page's account and cloud-sync routes reach
// the account service: one request with the taken-over check, the coded error
// reply, the JSON body reader, the body-size check, and the relay of an
// authorised call with the session's bearer token.
//
// Replies to the page: the service's JSON body with its status (a status
// outside 200..599 becomes 502: a 1xx would leave the page waiting); local
// failures as {"code":...,"s":"error"}.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/account/account_network.hpp"
#include "platform/http_message.hpp"

namespace orv::account {

// Runs the exchange. When a bearer was sent and the reply is a 403 whose
// error code is "account_signed_in_elsewhere", marks the session signed in
// elsewhere for that token. The outcome is returned unchanged.
Task<AccountExchange> account_request(AppState& state, AccountRequest request);

// {"code":<text>,"s":"error"} with 401 ("login_required", "session_expired"),
// 403 ("account_device_recovery_required", "account_device_recovery_forbidden"),
// 500 ("secure_store"), else 502; substring tests in that order.
http::Response account_error_response(std::string_view text);

// The body as any JSON value, or the ready 400 {"code":"invalid_json",...}.
std::expected<nlohmann::json, http::Response> parse_account_json_body(std::string_view bytes);

// None when `length` <= `limit`; else the ready 413
// {"code":"request_body_too_large","limit_bytes":<limit>,"s":"error"}.
std::optional<http::Response> check_request_body_limit(std::size_t length, std::size_t limit);

// The status the page gets for a reply status of the account service: itself
// from 200 to 599, else 502 (a 1xx would leave the page's request waiting).
unsigned relayed_account_status(int status);

// The page's reply for an exchange outcome: the service's body and status, or
// account_error_response of the error text.
http::Response relay_account_exchange(const AccountExchange& outcome);

// Takes a bearer token from the session (its error through
// account_error_response), sends `method` `path` with `body` and relays the
// outcome.
Task<http::Response> relay_account_service_response(AppState& state, std::string method, std::string path,
                                                    std::optional<nlohmann::json> body);

}  // namespace orv::account
