/*
 * Keeps the account session in the application state and answers questions about it under short
 * locks. A store replaces the fields and raises the generation when the identity changes, so a
 * long operation that captured an identity can later test whether it still holds. The sync gate
 * and the market lease are then brought into line with the new session. Marks and suspension
 * reasons are read before a token is refreshed, and the rest reads service error codes and builds
 * replies and cache folder names.
 */
#include "backend/account/account_session.hpp"

#include <time.h>

#include <limits>

#include "backend/cloud_sync/sync_gate.hpp"
#include "backend/core/state.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/task_clock.hpp"

namespace orv::account {
namespace {

// Stays at the largest value, since a wrap to 0 would let an old captured generation match again.
uint64_t saturating_next(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// After a store, with the session lock released: the sync gate follows the
// session, and a changed identity ends the market lease.
void follow_session_change(AppState& state, const NewAccountSession& session, bool changed) {
  // The gate hears of every store, even a plain token refresh; the lease is emptied only on a
  // change. An unusable lease lock is passed over without an error.
  cloud_sync::update_sync_gate_for_session(state, session, changed);
  if (changed) {
    if (auto lease = state.futures_market_lease.lock()) (*lease)->reset();
  }
}

}  // namespace

TaskClock& account_clock(AppState& state) {
  return state.account_clock ? *state.account_clock : system_task_clock();
}

uint64_t account_now_secs(AppState& state) {
  if (state.account_clock) return state.account_clock->wall_secs();
  // Whole seconds are all that is needed: the coarse clock is several times
  // cheaper on the fresh-token path.
  timespec ts{};
  // A negative time must not reach the cast below: -1 would become the largest 64-bit value and
  // make tokens look long expired.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_sec < 0) return system_task_clock().wall_secs();
  return static_cast<uint64_t>(ts.tv_sec);
}

AccountSessionSnapshot account_session_snapshot(AppState& state) {
  auto guard = state.account_session.read();
  if (!guard) return {};
  const AccountSession& s = **guard;
  return {s.access_token, s.account_id, s.access_expires_at, s.device_recovery_required};
}

Result<AccountSessionIdentity> account_session_identity(AppState& state) {
  auto guard = state.account_session.read();
  if (!guard) return account_fail("account_session_state_failed");
  const AccountSession& s = **guard;
  // Tested before the empty id, so a session in recovery reports recovery even when it has no
  // account id.
  if (s.device_recovery_required) return account_fail("account_device_recovery_required");
  if (s.account_id.empty()) return account_fail("account_login_required");
  return AccountSessionIdentity{s.account_id, s.generation};
}

Result<bool> account_session_unchanged(AppState& state, const AccountSessionIdentity& identity,
                                       std::optional<std::string_view> token) {
  auto guard = state.account_session.read();
  if (!guard) return account_fail("account_session_state_failed");
  const AccountSession& s = **guard;
  // The generation catches a switch away and back: u1 at generation 1, u2 at 2 and u1 again at 3
  // share an id but not a session. A token refresh keeps the generation, so it shows only when the
  // caller passes a token to compare.
  return !s.device_recovery_required && s.account_id == identity.account_id &&
         s.generation == identity.generation && (!token || s.access_token == *token);
}

Result<bool> store_account_session(AppState& state, const NewAccountSession& session, bool refuse_when_taken_over) {
  bool changed = true;
  {
    auto guard = state.account_session.lock();
    if (!guard) {
      // The stored session cannot be trusted: drop the new one, but reset
      // everything tied to the identity, and say that nothing was stored.
      follow_session_change(state, session, true);
      return account_fail("account_session_state_failed");
    }
    AccountSession& s = **guard;
    if (refuse_when_taken_over) {
      if (s.signed_in_elsewhere) return false;
      // Read while the session lock is still held, so the mark tested above cannot change before
      // the fields are written. A reason that cannot be read refuses the store just as a present
      // one does.
      auto reason = state.account_refresh_state.read();
      if (!reason || (*reason)->has_value()) return false;
    }
    // Must be worked out before the fields are overwritten. Token and expiry do not count: going
    // from a1 to a2 for the same u1 leaves the generation alone, while setting the recovery flag
    // for u1 raises it.
    changed = s.account_id != session.account_id || s.device_recovery_required != session.device_recovery_required;
    if (changed) s.generation = saturating_next(s.generation);
    s.access_token = session.access_token;
    s.account_id = session.account_id;
    s.access_expires_at = session.access_expires_at;
    s.device_recovery_required = session.device_recovery_required;
    // Every store that gets this far lifts the mark, a sign-out included. A store that honours the
    // mark has already returned false above.
    s.signed_in_elsewhere = false;
  }
  follow_session_change(state, session, changed);
  return true;
}

Result<bool> clear_account_session(AppState& state) { return store_account_session(state, NewAccountSession{}, false); }

void mark_refresh_signed_in_elsewhere(AppState& state, std::string_view token) {
  auto guard = state.account_session.lock();
  if (!guard) return;
  // The comparison keeps a late reply to an older token from marking the session that has since
  // replaced it.
  if ((*guard)->access_token == token) (*guard)->signed_in_elsewhere = true;
}

void mark_account_signed_in_elsewhere(AppState& state, std::string_view token) {
  if (token.empty()) return;
  mark_refresh_signed_in_elsewhere(state, token);
}

Result<std::optional<std::string>> account_refresh_precheck(AppState& state) {
  {
    auto guard = state.account_session.read();
    if (!guard) return account_fail("account_refresh_state_failed");
    if ((*guard)->signed_in_elsewhere) return account_fail("account_signed_in_elsewhere");
  }
  auto reason = state.account_refresh_state.read();
  if (!reason) return account_fail("account_refresh_state_failed");
  // A suspension is a successful result holding a reason, so callers must look inside the value as
  // well as test for an error.
  return **reason;
}

std::optional<std::string> account_error_code(const nlohmann::json& body) {
  if (body.is_object()) {
    auto detail = body.find("detail");
    if (detail != body.end() && detail->is_object()) {
      auto error = detail->find("error");
      // Once the nested member exists it decides alone: a number there gives none, even beside a
      // top-level "error" text. A "detail" that is a text, or has no "error", falls through to the
      // top level.
      if (error != detail->end()) return error->is_string() ? std::optional(error->get<std::string>()) : std::nullopt;
    }
    auto error = body.find("error");
    if (error != body.end() && error->is_string()) return error->get<std::string>();
  }
  return std::nullopt;
}

http::Response account_json_reply(unsigned status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  // With the library's default handler, dump throws on invalid UTF-8. Replacing the bad bytes
  // means a damaged error text still produces a reply.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

http::Response market_account_error_reply(std::string_view text) {
  unsigned status = 502;
  // Differs from account_error_response: "secure_store" has no case here and ends as 502, and any
  // text containing "account_device_recovery" gives 403, whatever its ending.
  if (text.find("login_required") != std::string_view::npos || text.find("session_expired") != std::string_view::npos)
    status = 401;
  else if (text.find("account_device_recovery") != std::string_view::npos)
    status = 403;
  return account_json_reply(status, {{"s", "error"}, {"code", std::string(text)}});
}

std::string account_cache_folder_of(std::string_view account_id) {
  if (account_id.empty()) return "acct-anonymous";
  // Hashing gives a name of fixed length, 5 + 16 = 21 characters, made only of characters that
  // suit a folder name, whatever the id contains.
  return "acct-" + market::digest_sha256_hex(account_id).substr(0, 16);
}

std::string account_cache_folder(AppState& state) {
  // An unusable session lock yields an empty snapshot, so the anonymous folder is used then too.
  return account_cache_folder_of(account_session_snapshot(state).account_id);
}

}  // namespace orv::account
