// Signing in and registering through the account service, and the public
// (token-less) forwards: code sending, password reset, deletion cancelling.
//
// A sign-in forwards the page's object with the installation's "device_id",
// keeps the tokens of a 2xx reply (refresh token to the key-chain, then the
// session, both under the session-write lock so they always belong to one
// account) and hands the page the reply without any token member.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/account/account_network.hpp"
#include "platform/http_message.hpp"

namespace orv::account {

// POSTs `body` to `path` without bearer or If-Match; the exchange outcome.
Task<AccountExchange> post_public_account_request(AppState& state, nlohmann::json body, std::string path);

// A public route: parses `body_bytes` (400 "invalid_json"), forwards the
// value unchanged to `path` and relays the outcome.
Task<http::Response> public_account_route(AppState& state, std::string path, std::string body_bytes);

// The whole sign-in flow for "/account/login" or "/account/register"; the
// page's reply (see account_relay.hpp for the error form).
Task<http::Response> sign_in_with_account_service(AppState& state, std::string path, std::string body_bytes);

// The object with "device_id" set to `installation_id` (replacing the page's);
// "request_body_must_be_object" for any other JSON value.
Result<nlohmann::json> attach_device_id(nlohmann::json body, std::string_view installation_id);

// Removes "access_token", "refresh_token", "access_expires_in" and
// "refresh_expires_at" from an object; with `stored` also sets "session_mode"
// ("device_recovery" or "normal") and "session_stored": true. Other values
// are returned unchanged.
nlohmann::json strip_session_reply(nlohmann::json body, bool device_recovery_required, bool stored);

}  // namespace orv::account
