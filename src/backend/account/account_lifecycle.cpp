/*
 * Ends the local session in two ways. Logout calls the service first without holding the
 * session-write lock, then takes the lock and removes the local token, unless a newer sign-in has
 * stored another one meanwhile. Suspension records its reason before it clears the session and
 * leaves the key-chain alone.
 */
#include "backend/account/account_lifecycle.hpp"

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_refresh.hpp"
#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"

namespace orv::account {
namespace {

http::Response signed_in_elsewhere_ok() {
  return account_json_reply(200, {{"s", "ok"}, {"reason", "account_signed_in_elsewhere"}});
}

}  // namespace

Task<http::Response> logout_account(AppState& state) {
  std::optional<AccountExchange> outcome;
  auto token = co_await account_access_token(state);
  // The refresh token of the session signed out; a sign-in while the call to
  // the service is out replaces it, and that newer session is kept.
  auto leaving = co_await read_refresh_token(state);
  if (token) {
    AccountRequest logout{"POST", "/account/logout", std::nullopt, *token, std::nullopt};
    outcome = co_await account_request(state, std::move(logout));
  }
  // Needs an attempted call, a reply and that code in its body; a failed exchange is relayed below
  // instead.
  const bool elsewhere = outcome && *outcome && account_error_code((*outcome)->body) == "account_signed_in_elsewhere";

  Result<void> deleted;
  {
    auto write_lock = co_await state.account_session_write_lock->lock();
    auto now = co_await read_refresh_token(state);
    // With "rt-1" read before and "rt-2" now, the newer session stays. If either read failed,
    // nothing proves a replacement and the deletion goes ahead.
    const bool replaced = leaving && now && *now && *now != *leaving;
    if (!replaced) {
      deleted = co_await delete_refresh_token(state);
      (void)clear_account_session(state);
    }
  }
  if (!deleted) co_return account_error_response(deleted.error().code);
  if (elsewhere) co_return signed_in_elsewhere_ok();
  if (!outcome) co_return account_json_reply(200, {{"s", "ok"}});
  co_return relay_account_exchange(*outcome);
}

http::Response suspend_account_session(AppState& state) {
  {
    auto reason = state.account_refresh_state.lock();
    if (!reason) return account_error_response("account_refresh_state_failed");
    **reason = "account_signed_in_elsewhere";
  }
  (void)clear_account_session(state);
  return signed_in_elsewhere_ok();
}

}  // namespace orv::account
