/*
 * Forwards account export, account deletion and deletion of synced data to the account service and
 * settles the local state by the outcome. Export is a plain relay, and a successful account
 * deletion also signs the user out here. Deleting synced data needs more order: under the sync
 * write lock the session is checked again and a delete ticket is opened. A detached task then owns
 * the lock and the ticket, makes the call, closes the ticket and passes the reply back through a
 * channel.
 */
#include "backend/cloud_sync/account_deletion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/sync_gate.hpp"
#include "backend/cloud_sync/sync_relay.hpp"
#include "backend/workspace/profile_transitions.hpp"
#include "platform/async_channel.hpp"
#include "platform/async_mutex.hpp"

namespace orv::cloud_sync {
namespace {

// Steps after the gate entered its deleting state: the call, then the gate's
// end by the outcome. Owns everything it needs.
Task<http::Response> account_deletion_finish(AppState& state, account::AccountSessionIdentity identity,
                                             SyncDeleteTicket ticket) {
  account::AccountRequest request;
  request.method = "POST";
  request.path = "/account/sync/delete-all";
  // The identity goes along so that the request is tied to the session the deletion was started
  // for.
  auto outcome = co_await session_checked_account_request(state, std::move(request), identity);
  if (!outcome) {
    // The ticket is closed as not confirmed when the call itself failed. If closing fails too,
    // that error is the one reported.
    auto finished = finish_sync_delete(state, ticket, false);
    if (!finished) co_return account::account_error_response(finished.error().code);
    co_return account::account_error_response(outcome.error().text);
  }
  // Only a 2xx reply whose body has `"s": "ok"` confirms the deletion. A 200 with another body
  // closes the ticket as unconfirmed and is answered with account_invalid_response, while a 404 is
  // closed the same way but relayed as it came.
  const bool success = outcome->status >= 200 && outcome->status <= 299;
  const bool confirmed = success && outcome->body.is_object() && outcome->body.contains("s") &&
                         outcome->body["s"].is_string() && outcome->body["s"] == "ok";
  auto finished = finish_sync_delete(state, ticket, confirmed);
  if (!finished) co_return account::account_error_response(finished.error().code);
  if (success && !confirmed) co_return account::account_error_response("account_invalid_response");
  co_return account::relay_account_exchange(outcome);
}

// Runs detached, so its parameters are held by value in the coroutine's own frame and do not
// depend on the handler that started it.
Task<void> account_deletion_task(AppStateHandle state, account::AccountSessionIdentity identity,
                                 SyncDeleteTicket ticket, AsyncLockGuard held,
                                 std::shared_ptr<AsyncChannel<http::Response>> out) {
  http::Response reply;
  try {
    reply = co_await account_deletion_finish(*state, std::move(identity), ticket);
  } catch (const std::exception&) {
    (void)finish_sync_delete(*state, ticket, false);
    // An exception must not leave the waiting handler without an answer, so it is turned into a
    // reply after the ticket is closed as unconfirmed.
    reply = account::account_error_response("sync_delete_task_failed");
  }
  // The lock is freed before the reply goes out, so a client that reacts to the answer does not
  // find it still held by this task.
  held.release();
  out->send(std::move(reply));
}

}  // namespace

Task<http::Response> account_export_handler(AppState& state) {
  std::string method = "POST", path = "/account/export";
  co_return co_await account::relay_account_service_response(state, std::move(method), std::move(path), std::nullopt);
}

Task<http::Response> account_delete_handler(AppState& state, std::string body) {
  auto value = account::parse_account_json_body(body);
  // On failure the parser's error is already a complete response, and nothing has been sent to the
  // service.
  if (!value) co_return std::move(value.error());
  account::AccountRequest request;
  request.method = "POST";
  request.path = "/account/delete";
  request.body = std::move(*value);
  auto outcome = co_await authorised_account_request(state, std::move(request));
  if (!outcome) co_return account::account_error_response(outcome.error().text);
  // Any other status leaves the local session alone and is only relayed.
  if (outcome->status >= 200 && outcome->status <= 299) {
    // Signed out as logout does it: key-chain token and session together.
    auto write_lock = co_await state.account_session_write_lock->lock();
    // The stored token goes first. If that fails, the session is not cleared and the caller gets
    // the key-chain error, although the service has already accepted the deletion.
    auto deleted = co_await account::delete_refresh_token(state);
    if (!deleted) co_return account::account_error_response(deleted.error().code);
    (void)account::clear_account_session(state);
  }
  co_return account::relay_account_exchange(outcome);
}

Task<http::Response> delete_sync_data_handler(AppStateHandle state, std::vector<std::string> expected_profiles) {
  auto identity = account::account_session_identity(*state);
  if (!identity) co_return account::account_error_response(identity.error().code);
  // Without an expected profile the check is skipped. Otherwise there must be exactly one usable
  // value equal to the signed-in account id; even the same id given twice is answered with 409.
  if (!expected_profiles.empty()) {
    const bool matches = expected_profiles.size() == 1 && workspace::is_usable_header_value(expected_profiles[0]) &&
                         expected_profiles[0] == identity->account_id;
    if (!matches) co_return account::account_json_reply(409, {{"s", "error"}, {"code", "sync_delete_context_changed"}});
  }
  AsyncLockGuard held = co_await state->sync_write_lock->lock();
  // Waiting for the lock can suspend for a while, and the user may sign out or switch accounts
  // meanwhile. The identity read at the start is therefore compared again before the ticket is
  // opened.
  auto unchanged = account::account_session_unchanged(*state, *identity, std::nullopt);
  if (!unchanged || !*unchanged) co_return account::account_error_response("account_session_changed");
  unchanged = account::account_session_unchanged(*state, *identity, std::nullopt);
  if (!unchanged) co_return account::account_error_response(unchanged.error().code);
  if (!*unchanged) co_return account::account_error_response("account_session_changed");
  auto ticket = begin_sync_delete(*state, identity->account_id);
  if (!ticket) co_return account::account_error_response(ticket.error().code);

  auto done = std::make_shared<AsyncChannel<http::Response>>();
  auto executor = co_await boost::asio::this_coro::executor;
  // From here the task owns the lock and must close the ticket; the handler keeps only its share
  // of the channel. `identity` is moved from and must not be used below.
  boost::asio::co_spawn(executor, account_deletion_task(state, std::move(*identity), *ticket, std::move(held), done),
                        boost::asio::detached);
  auto reply = co_await done->receive();
  // An empty receive means that no reply came through the channel.
  if (!reply) co_return account::account_error_response("sync_delete_task_failed");
  co_return std::move(*reply);
}

}  // namespace orv::cloud_sync
