// The signed-in user's account session inside the application state: copies
// of it for callers, the identity that long operations capture, the one store
// operation that replaces it (keeping the sync gate and the futures market
// lease in step), the taken-over marks, and the coded error reply that the
// market routes give for a failed token request.
//
// The session slots live in AppState (backend/core/state.hpp); they are ordinary
// locks held only to copy or replace a few fields. The session lock is taken
// before the suspension-reason lock and before the lease lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
class TaskClock;
}  // namespace orv

namespace orv::account {

// A copy of the session's public fields.
struct AccountSessionSnapshot {
  std::string access_token;
  std::string account_id;
  uint64_t access_expires_at = 0;
  bool device_recovery_required = false;
};

// Who the session belonged to when a caller started a long operation.
struct AccountSessionIdentity {
  std::string account_id;
  uint64_t generation = 0;
};

// What store_account_session takes (the token reply reader builds it).
struct NewAccountSession {
  std::string access_token;
  std::string account_id;
  uint64_t access_expires_at = 0;
  bool device_recovery_required = false;
};

// Failure texts of the session operations are their Error::code (the message
// holds the same text).
inline std::unexpected<Error> account_fail(std::string text) {
  std::string copy = text;
  return std::unexpected<Error>(Error{std::move(text), std::move(copy)});
}

// The clock of the account session: the state's account_clock, else the real one.
TaskClock& account_clock(AppState& state);
// Wall-clock Unix seconds of that clock (0 before 1970).
uint64_t account_now_secs(AppState& state);

// A copy of the session; the empty snapshot when the session lock is unusable.
AccountSessionSnapshot account_session_snapshot(AppState& state);

// The current identity, or, tested in this order: "account_session_state_failed"
// (lock unusable), "account_device_recovery_required", "account_login_required"
// (nobody signed in).
Result<AccountSessionIdentity> account_session_identity(AppState& state);

// True when no recovery is required and account id and generation equal the
// identity's (and, when `token` is given, the access token equals it);
// "account_session_state_failed" when the lock is unusable.
Result<bool> account_session_unchanged(AppState& state, const AccountSessionIdentity& identity,
                                       std::optional<std::string_view> token);

// Replaces the session. With `refuse_when_taken_over`, answers false and
// changes nothing while the session is marked signed in elsewhere or
// suspended. A changed account id or recovery flag raises the generation,
// steps the sync gate and empties the futures market lease. When the session
// lock is unusable the session is dropped, gate and lease are reset as for a
// changed identity, and the result is "account_session_state_failed".
Result<bool> store_account_session(AppState& state, const NewAccountSession& session, bool refuse_when_taken_over);

// store_account_session with an empty session, refusal off.
Result<bool> clear_account_session(AppState& state);

// Marks the session signed in elsewhere when `token` is non-empty and equals
// the current access token; otherwise (or with the lock unusable) nothing.
void mark_account_signed_in_elsewhere(AppState& state, std::string_view token);
// The same without the non-empty test: an empty token matches an empty session.
void mark_refresh_signed_in_elsewhere(AppState& state, std::string_view token);

// The check that precedes every token hand-out and refresh attempt:
// "account_signed_in_elsewhere" when so marked, else a copy of the suspension
// reason (none when not suspended); "account_refresh_state_failed" when either
// lock is unusable. The two locks are taken one after the other.
Result<std::optional<std::string>> account_refresh_precheck(AppState& state);

// The service's error code in a reply body: the text at "/detail/error" when
// that pointer exists (none when it is not a text), else the top-level
// "error" text of an object, else none.
std::optional<std::string> account_error_code(const nlohmann::json& body);

// {"code":<text>,"s":"error"} with 401 for "login_required" or
// "session_expired", 403 for "account_device_recovery", else 502.
http::Response market_account_error_reply(std::string_view text);

// The account's folder name in caches kept per account: "acct-" and the first
// 16 hex characters of the SHA-256 of the account id; "acct-anonymous" while
// nobody is signed in.
std::string account_cache_folder(AppState& state);
std::string account_cache_folder_of(std::string_view account_id);

// A JSON reply with content type application/json (members in byte order).
http::Response account_json_reply(unsigned status, const nlohmann::json& body);

}  // namespace orv::account
