/*
 * Relays the page's bucket reads and writes to the account service. Reads check the bucket name
 * and go straight to the relay. Writes first capture the session identity and check the body, then
 * pass through one shared locked step that checks the session and the gate again before relaying.
 * The single writes also need a version from If-Match, which the batch does without.
 */
#include "backend/cloud_sync/sync_buckets.hpp"

#include "backend/account/account_relay.hpp"
#include "backend/cloud_sync/sync_gate.hpp"
#include "backend/cloud_sync/sync_relay.hpp"
#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"

namespace orv::cloud_sync {
namespace {

// 100 MiB, that is 100 * 1024 * 1024 bytes.
constexpr std::size_t kSyncBatchLimit = 104'857'600;

// `suffix` is only a view kept across suspension, so callers must pass text that outlives the
// task; both pass string literals. `bucket` is taken by value for the same reason.
Task<http::Response> sync_bucket_read(AppState& state, std::string bucket, std::string_view suffix) {
  if (!is_sync_bucket(bucket)) co_return invalid_sync_bucket_response();
  std::string method = "GET";
  std::string path = "/account/sync/" + bucket + std::string(suffix);
  co_return co_await account::relay_account_service_response(state, std::move(method), std::move(path), std::nullopt);
}

// Steps from the lock on: one write at a time, the session still the captured
// one, the gate open, then the relay. The lock is released on every way out.
Task<http::Response> sync_locked_write(AppState& state, account::AccountSessionIdentity identity,
                                       account::AccountRequest request) {
  // The guard lives in the coroutine frame, so the lock stays held while the relay is awaited: the
  // next write starts only after this one has its answer.
  AsyncLockGuard held = co_await state.sync_write_lock->lock();
  // The session may have changed while this write waited for the lock. A check that fails and a
  // check that says "changed" end in the same refusal.
  auto unchanged = account::account_session_unchanged(state, identity, std::nullopt);
  if (!unchanged || !*unchanged) co_return account::account_error_response("account_session_changed");
  // Asked under the lock, since an answer taken before the wait could be out of date by now.
  if (!sync_push_allowed(state)) co_return sync_reconcile_required_response();
  co_return co_await relay_session_checked_response(state, std::move(request), std::move(identity));
}

Task<http::Response> sync_single_write(AppState& state, std::string method, std::string path,
                                       std::optional<std::string> if_match, std::string body) {
  auto identity = account::account_session_identity(state);
  if (!identity) co_return account::account_error_response(identity.error().code);
  if (auto refused = check_account_json_text(body)) co_return std::move(*refused);
  // A missing header and one that does not parse both leave this empty, and so get the same 400.
  std::optional<uint64_t> version = if_match ? parse_if_match(*if_match) : std::nullopt;
  if (!version) co_return account::account_json_reply(400, {{"s", "error"}, {"code", "if_match_required"}});
  account::AccountRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.if_match = version;
  request.raw_body = std::move(body);
  co_return co_await sync_locked_write(state, std::move(*identity), std::move(request));
}

}  // namespace

Task<http::Response> sync_get_handler(AppState& state, std::string bucket) {
  return sync_bucket_read(state, std::move(bucket), "");
}

Task<http::Response> sync_history_handler(AppState& state, std::string bucket) {
  return sync_bucket_read(state, std::move(bucket), "/history");
}

Task<http::Response> sync_put_handler(AppState& state, std::string bucket, std::optional<std::string> if_match,
                                      std::string body) {
  // Must come before the path is built, because the name is joined into it as it stands.
  if (!is_sync_bucket(bucket)) co_return invalid_sync_bucket_response();
  std::string method = "PUT";
  std::string path = "/account/sync/" + bucket;
  co_return co_await sync_single_write(state, std::move(method), std::move(path), std::move(if_match),
                                       std::move(body));
}

Task<http::Response> sync_restore_handler(AppState& state, std::string bucket, std::optional<std::string> if_match,
                                          std::string body) {
  if (!is_sync_bucket(bucket)) co_return invalid_sync_bucket_response();
  std::string method = "POST";
  std::string path = "/account/sync/" + bucket + "/restore";
  co_return co_await sync_single_write(state, std::move(method), std::move(path), std::move(if_match),
                                       std::move(body));
}

Task<http::Response> sync_batch_handler(AppState& state, std::string body) {
  // The size is checked first, so an oversized batch gets its refusal before the session is looked
  // at or the body is parsed.
  if (auto refused = account::check_request_body_limit(body.size(), kSyncBatchLimit)) co_return std::move(*refused);
  auto identity = account::account_session_identity(state);
  if (!identity) co_return account::account_error_response(identity.error().code);
  if (auto refused = check_account_json_text(body)) co_return std::move(*refused);
  // if_match is left unset here, and the path is fixed, so no bucket name goes into it.
  account::AccountRequest request;
  request.method = "POST";
  request.path = "/account/sync/batch";
  request.raw_body = std::move(body);
  co_return co_await sync_locked_write(state, std::move(*identity), std::move(request));
}

}  // namespace orv::cloud_sync
