// The provider of the bearer access token that every call to the account
// service, the market router and the overseas gateways carries.
//
// A token more than 60 s from expiry is handed out at once, with no network:
// from the calling thread's copy while session and suspension reason are
// unchanged, else after two short locks. Otherwise one refresh at a time
// runs under the state's refresh lock with the key-chain refresh token: a
// session probe when the token has not expired yet, then at most three POST
// attempts (plus one resend to "/account/refresh" after a 404 from
// "/account/refresh-recoverable") with at most 5 s of back-off. Callers that
// waited for a failed refresh get its failure instead of starting another; a
// failure whose outcome is unknown is answered to every caller until the
// refresh token changes. Each stage goes to "account_network.log" as a
// refresh event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}

namespace orv::account {

// The access token, or the error code: the suspension reason,
// "account_signed_in_elsewhere", "account_device_recovery_required",
// "account_login_required" (no refresh token), "account_session_expired"
// (refresh token rejected), a key-chain error, an exchange error, a service
// code, "account_refresh_failed:<status>", "account_invalid_response",
// "account_refresh_redirect_refused", "account_session_mode_invalid",
// "account_refresh_state_failed", "account_session_state_failed",
// "account_refresh_generation_exhausted", "account_session_changed" (a sign-in
// or logout replaced the refresh token while the refresh was out).
Task<Result<std::string>> account_access_token(AppState& state);

// Takes a 2xx refresh reply body: keeps the new refresh token in the key-chain
// and then stores the new session (refused while taken over or suspended:
// "account_signed_in_elsewhere"; when the key-chain no longer holds
// `used_refresh_token`, nothing is kept: "account_session_changed"). While suspended, the new token replaces the
// stored one only when that is still `used_refresh_token`. Runs under the
// session-write lock; the caller holds the refresh lock.
Task<Result<void>> apply_refresh_reply(AppState& state, const std::string& used_refresh_token,
                                       const nlohmann::json& body);

// Appends one refresh event line ("ts", "platform", "app_version", "stage",
// "outcome_unknown", "attempt", "target") to "account_network.log".
void log_refresh_event(AppState& state, std::string_view stage, std::optional<bool> outcome_unknown,
                       std::optional<int> attempt);

}  // namespace orv::account
