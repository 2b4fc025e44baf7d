// Signing out and suspending the local session.
//
// Logout tells the service when a bearer token can be had, then always
// deletes the key-chain refresh token and empties the session (under the
// session-write lock); the suspension reason stays as it was. Suspend marks
// the session as taken over elsewhere and empties it, keeping the refresh
// token; only a sign-in lifts it.
#pragma once

#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::account {

// 200 {"s":"ok"} (nothing to tell the service), the service's reply, 200
// {"reason":"account_signed_in_elsewhere","s":"ok"} when the service says so,
// or the coded error of the exchange; a failed key-chain deletion answers its
// "secure_store_delete_failed:…" code (500) although the session is emptied.
Task<http::Response> logout_account(AppState& state);

// 200 {"reason":"account_signed_in_elsewhere","s":"ok"}; 502
// "account_refresh_state_failed" when the suspension lock is unusable.
http::Response suspend_account_session(AppState& state);

}  // namespace orv::account
