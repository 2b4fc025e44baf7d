/*
 * Sends requests to the account service with a bearer token taken from the session, and holds the
 * small replies and input checks of the sync routes. The session-checked request wraps the taking
 * of the token in two identity checks, and relay_session_checked_response turns its outcome into
 * the page's reply. Failures before sending become coded errors in the same result type that the
 * request itself returns, so callers handle one kind of outcome.
 */
#include "backend/cloud_sync/sync_relay.hpp"

#include <nlohmann/json.hpp>

#include "backend/account/account_refresh.hpp"
#include "backend/account/account_relay.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"

namespace orv::cloud_sync {
namespace {

account::AccountRequestError sync_relay_error(std::string code) { return {std::move(code), true}; }

}  // namespace

bool is_sync_bucket(std::string_view name) {
  static constexpr std::string_view kBuckets[] = {"orv_charts", "orv_settings", "chart_session", "custom_indicators",
                                                  "watchlist",  "watch_pools",  "notes",         "workspace",
                                                  "workspace_tabs", "prefs"};
  for (auto b : kBuckets)
    if (name == b) return true;
  return false;
}

// The request is taken by value because the coroutine can suspend while it waits for the token.
// `state` is only referred to and must outlive the task.
Task<account::AccountExchange> authorised_account_request(AppState& state, account::AccountRequest request) {
  auto token = co_await account::account_access_token(state);
  if (!token) co_return std::unexpected(sync_relay_error(token.error().code));
  // Replaces any bearer the caller had put in the request.
  request.bearer = std::move(*token);
  co_return co_await account::account_request(state, std::move(request));
}

Task<account::AccountExchange> session_checked_account_request(AppState& state, account::AccountRequest request,
                                                               account::AccountSessionIdentity identity) {
  // There is no token to compare yet, hence nullopt. Checking here already avoids taking a token
  // for a session that is gone.
  auto before = account::account_session_unchanged(state, identity, std::nullopt);
  // Two different outcomes: an empty result means the check itself failed and passes on its own
  // code, while a false value means that the session is another one.
  if (!before) co_return std::unexpected(sync_relay_error(before.error().code));
  if (!*before) co_return std::unexpected(sync_relay_error("account_session_changed"));
  auto token = co_await account::account_access_token(state);
  if (!token) co_return std::unexpected(sync_relay_error(token.error().code));
  // The session can change while the token is awaited, so the identity is checked again, now
  // together with the token. The call only views the token, so it has to come before the move
  // below.
  auto after = account::account_session_unchanged(state, identity, std::string_view(*token));
  if (!after) co_return std::unexpected(sync_relay_error(after.error().code));
  if (!*after) co_return std::unexpected(sync_relay_error("account_session_changed"));
  request.bearer = std::move(*token);
  co_return co_await account::account_request(state, std::move(request));
}

Task<http::Response> relay_session_checked_response(AppState& state, account::AccountRequest request,
                                                    account::AccountSessionIdentity identity) {
  auto outcome = co_await session_checked_account_request(state, std::move(request), std::move(identity));
  // Errors from the session checks and the service's answers both go through this one conversion.
  co_return account::relay_account_exchange(outcome);
}

http::Response sync_reconcile_required_response() {
  return account::account_json_reply(423, {{"s", "error"}, {"code", "sync_reconcile_required"}, {"state", "frozen"}});
}

http::Response invalid_sync_bucket_response() {
  return account::account_json_reply(400, {{"s", "error"}, {"code", "invalid_sync_bucket"}});
}

std::optional<uint64_t> parse_if_match(std::string_view value) {
  // The query reader's unsigned rule is the same: digits, one optional "+".
  return http::parse_query_unsigned(value);
}

std::optional<http::Response> check_account_json_text(std::string_view bytes) {
  // A filled result is the reply to send, and an empty one means that the body was accepted.
  if (json_text_accepted(bytes)) return std::nullopt;
  return account::account_json_reply(400, {{"s", "error"}, {"code", "invalid_json"}});
}

}  // namespace orv::cloud_sync
