#include "backend/account/account_refresh.hpp"

#include <algorithm>
#include <limits>

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_network.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"
#include "platform/task_clock.hpp"
#include "platform/time_format.hpp"

namespace orv::account {
namespace {

constexpr uint64_t kFreshMarginSecs = 60;
constexpr uint64_t kBackoffBudgetMs = 5000;
// A sign-in or logout replaced the key-chain's refresh token while the refresh
// was out: its outcome belongs to a session that is gone, and nothing is kept.
constexpr const char* kSessionChanged = "account_session_changed";

// True when the token is more than 60 s from expiry.
bool access_token_fresh(const std::string& token, uint64_t expires_at, uint64_t now) {
  const uint64_t limit = now > std::numeric_limits<uint64_t>::max() - kFreshMarginSecs
                             ? std::numeric_limits<uint64_t>::max()
                             : now + kFreshMarginSecs;
  return !token.empty() && expires_at > limit;
}

// What one thread last found ready to hand out: the session's token and
// expiry while it was neither taken over, suspended nor in recovery, tagged
// with the stamps of the session and the suspension reason it was read under.
// While both stamps stand the copy is the session's, so the fresh path reads
// it without a lock and with nothing shared written. Stamps are never 0 and
// never reused, so an empty copy, or one from another state, matches nothing.
struct FreshTokenCopy {
  uint64_t session_version = 0;
  uint64_t reason_version = 0;
  uint64_t access_expires_at = 0;
  std::string access_token;
};
thread_local FreshTokenCopy t_fresh_token;

// Steps 1 to 4 of the provider: the taken-over mark, the suspension reason,
// the recovery flag and the fresh test, in that order of precedence, from the
// thread's copy while its stamps stand, else in two short locks (which renew
// the copy). A value ends the call (token or error); none goes on with
// `snapshot` holding the session's token and expiry. `seen_generation`, when
// asked for, is read before the session is looked at.
std::optional<Result<std::string>> token_without_refresh(AppState& state, AccountSessionSnapshot& snapshot,
                                                         std::optional<uint64_t>* seen_generation) {
  if (seen_generation) *seen_generation = state.account_refresh_generation.load(std::memory_order_acquire);
  const uint64_t now = account_now_secs(state);
  FreshTokenCopy& copy = t_fresh_token;
  if (copy.session_version == state.account_session.version() &&
      copy.reason_version == state.account_refresh_state.version() &&
      access_token_fresh(copy.access_token, copy.access_expires_at, now))
    return Result<std::string>(copy.access_token);
  copy = FreshTokenCopy{};  // no token stays behind in a copy that is out of date
  uint64_t session_version = 0;
  {
    auto session = state.account_session.read();
    if (!session) return account_fail("account_refresh_state_failed");
    const AccountSession& s = **session;
    if (s.signed_in_elsewhere) return account_fail("account_signed_in_elsewhere");
    snapshot.access_token = s.access_token;
    snapshot.access_expires_at = s.access_expires_at;
    snapshot.device_recovery_required = s.device_recovery_required;
    session_version = session->version();
  }
  uint64_t reason_version = 0;
  {
    auto reason = state.account_refresh_state.read();
    if (!reason) return account_fail("account_refresh_state_failed");
    if (**reason) return account_fail(***reason);
    reason_version = reason->version();
  }
  if (snapshot.device_recovery_required) return account_fail("account_device_recovery_required");
  if (access_token_fresh(snapshot.access_token, snapshot.access_expires_at, now)) {
    copy.session_version = session_version;
    copy.reason_version = reason_version;
    copy.access_expires_at = snapshot.access_expires_at;
    copy.access_token = snapshot.access_token;
    return Result<std::string>(std::move(snapshot.access_token));
  }
  return std::nullopt;
}

// The failure of a refresh this caller waited for: the record of the same
// refresh token when its outcome is unknown or it is newer than `seen`.
Result<std::optional<std::string>> shared_refresh_failure(AppState& state, uint64_t seen,
                                                          const std::string& fingerprint) {
  auto guard = state.account_refresh_result.lock();
  if (!guard) return account_fail("account_refresh_state_failed");
  const RefreshFailureRecord& r = **guard;
  if (r.fingerprint == fingerprint && (r.outcome_unknown || seen < r.generation))
    return std::optional<std::string>(r.failure);
  return std::optional<std::string>();
}

Result<void> clear_refresh_failure(AppState& state) {
  auto guard = state.account_refresh_result.lock();
  if (!guard) return account_fail("account_refresh_state_failed");
  (*guard)->fingerprint.reset();
  (*guard)->failure.clear();
  return {};
}

std::string refresh_failure_text(const AccountReply& reply) {
  if (auto code = account_error_code(reply.body)) return *code;
  return "account_refresh_failed:" + std::to_string(reply.status);
}

// Records a failed refresh under the next generation and returns its text
// as the error.
std::unexpected<Error> record_refresh_failure(AppState& state, const std::string& fingerprint, std::string text,
                                              bool outcome_unknown) {
  {
    auto guard = state.account_refresh_result.lock();
    if (!guard) return account_fail("account_refresh_state_failed");
    const uint64_t current = state.account_refresh_generation.load(std::memory_order_acquire);
    if (current == std::numeric_limits<uint64_t>::max()) return account_fail("account_refresh_generation_exhausted");
    const uint64_t next = current + 1;
    **guard = RefreshFailureRecord{fingerprint, text, next, outcome_unknown};
    state.account_refresh_generation.store(next, std::memory_order_release);
  }
  log_refresh_event(state, outcome_unknown ? "refresh_outcome_unknown" : "refresh_can_retry_next_call",
                    outcome_unknown, std::nullopt);
  return account_fail(std::move(text));
}

// A refresh token the service refused.
Task<Result<std::string>> refresh_token_rejected(AppState& state, const std::string& rejected) {
  auto pre = account_refresh_precheck(state);
  if (!pre) co_return std::unexpected(pre.error());
  auto write_lock = co_await state.account_session_write_lock->lock();
  auto stored = co_await read_refresh_token(state);
  if (!stored) co_return std::unexpected(stored.error());
  const bool still_stored = *stored == rejected;
  if (!*pre) {
    if (!still_stored) co_return account_fail(kSessionChanged);
    auto deleted = co_await delete_refresh_token(state);
    auto cleared = clear_account_session(state);
    auto failure_cleared = clear_refresh_failure(state);
    if (!deleted) co_return std::unexpected(deleted.error());
    if (!cleared) co_return std::unexpected(cleared.error());
    if (!failure_cleared) co_return std::unexpected(failure_cleared.error());
    co_return account_fail("account_session_expired");
  }
  if (still_stored) {
    auto deleted = co_await delete_refresh_token(state);
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  co_return account_fail(**pre);
}

}  // namespace

void log_refresh_event(AppState& state, std::string_view stage, std::optional<bool> outcome_unknown,
                       std::optional<int> attempt) {
  nlohmann::json line = {{"ts", rfc3339_utc_now()},
                         {"platform", "linux"},
                         {"app_version", state.runtime.app_version},
                         {"stage", std::string(stage)},
                         {"outcome_unknown", outcome_unknown ? nlohmann::json(*outcome_unknown) : nlohmann::json()},
                         {"attempt", attempt ? nlohmann::json(*attempt) : nlohmann::json()},
                         {"target", {{"path", "/account/refresh"}}}};
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "account_network.log", line);
}

Task<Result<void>> apply_refresh_reply(AppState& state, const std::string& used_refresh_token,
                                       const nlohmann::json& body) {
  auto reply = account_token_reply(body, account_now_secs(state));
  if (!reply) co_return std::unexpected(reply.error());
  auto pre = account_refresh_precheck(state);
  if (!pre) co_return std::unexpected(pre.error());
  auto write_lock = co_await state.account_session_write_lock->lock();
  auto current = co_await read_refresh_token(state);
  if (!current) co_return std::unexpected(current.error());
  const bool still_stored = *current == used_refresh_token;
  if (!*pre) {
    if (!still_stored) co_return account_fail(kSessionChanged);
    std::string new_token = reply->refresh_token;
    auto written = co_await write_refresh_token(state, std::move(new_token));
    if (!written) co_return written;
    auto stored = store_account_session(state, reply->session, true);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return account_fail("account_signed_in_elsewhere");
    co_return Result<void>{};
  }
  // Suspended: keep the service's rotation, store no session.
  if (still_stored) {
    std::string new_token = reply->refresh_token;
    auto written = co_await write_refresh_token(state, std::move(new_token));
    if (!written) co_return written;
  }
  co_return account_fail("account_signed_in_elsewhere");
}

namespace {

// The token once the fresh path has found none to hand out: waits for the
// refresh lock, then refreshes (or shares the outcome of a refresh that ran).
// Kept out of account_access_token so the fresh path's coroutine frame is small.
Task<Result<std::string>> account_token_after_refresh(AppState& state, AccountSessionSnapshot snapshot,
                                                      uint64_t seen_generation) {
  auto refresh_lock = co_await state.account_refresh_lock->lock();
  if (auto done = token_without_refresh(state, snapshot, nullptr)) co_return std::move(*done);

  auto stored = co_await read_refresh_token(state);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return account_fail("account_login_required");
  const std::string refresh_token = **stored;
  const std::string fingerprint = refresh_token_fingerprint(refresh_token);

  auto shared = shared_refresh_failure(state, seen_generation, fingerprint);
  if (!shared) co_return std::unexpected(shared.error());
  if (*shared) {
    log_refresh_event(state, "refresh_failure_shared", std::nullopt, std::nullopt);
    co_return account_fail(**shared);
  }

  // Session probe: a token that has not expired yet may belong to a session
  // taken over elsewhere; then the refresh token is not spent.
  if (!snapshot.access_token.empty() && snapshot.access_expires_at > account_now_secs(state)) {
    AccountRequest probe_request{"GET", "/account/profile", std::nullopt, snapshot.access_token, std::nullopt};
    auto probe = co_await execute_account_request(state, std::move(probe_request));
    if (probe && probe->status == 403 && account_error_code(probe->body) == "account_signed_in_elsewhere") {
      mark_account_signed_in_elsewhere(state, snapshot.access_token);
      log_refresh_event(state, "refresh_skipped_signed_in_elsewhere", std::nullopt, std::nullopt);
      co_return account_fail("account_signed_in_elsewhere");
    }
  }

  const std::string start_token = account_session_snapshot(state).access_token;
  std::string operation_fingerprint = fingerprint;
  auto operation = co_await refresh_operation_id(state, std::move(operation_fingerprint));
  if (!operation) co_return std::unexpected(operation.error());
  const nlohmann::json body = {{"refresh_token", refresh_token}, {"operation_id", *operation}};

  bool recoverable = true;
  std::string last_failure;
  uint64_t slept_ms = 0;
  for (int i = 0;;) {
    auto pre = account_refresh_precheck(state);
    if (!pre) co_return record_refresh_failure(state, fingerprint, pre.error().code, false);
    if (*pre) co_return record_refresh_failure(state, fingerprint, **pre, false);

    AccountRequest attempt{"POST", recoverable ? "/account/refresh-recoverable" : "/account/refresh", body,
                           std::nullopt, std::nullopt};
    auto exchange = co_await execute_account_request(state, std::move(attempt));
    std::optional<uint64_t> retry_after;
    if (!exchange) {
      const AccountRequestError& e = exchange.error();
      if (!e.request_not_sent && !recoverable) co_return record_refresh_failure(state, fingerprint, e.text, true);
      log_refresh_event(state, e.request_not_sent ? "refresh_connect_failed" : "refresh_recoverable_retry", false, i + 1);
      last_failure = e.text;
    } else {
      const AccountReply& r = *exchange;
      const std::optional<std::string> code = r.invalid_json ? std::nullopt : account_error_code(r.body);
      if (r.status == 404 && recoverable) {
        recoverable = false;
        continue;  // resend at once to the plain endpoint; the precheck above runs first
      }
      if (r.status == 401 && !r.invalid_json && code == "invalid_refresh_token")
        co_return co_await refresh_token_rejected(state, refresh_token);
      if (r.status >= 200 && r.status <= 299 && !r.invalid_json) {
        auto applied = co_await apply_refresh_reply(state, refresh_token, r.body);
        if (!applied) {
          std::string text = applied.error().code;
          if (text == kSessionChanged) co_return account_fail(std::move(text));
          if (text == "access_token_missing" || text == "refresh_token_missing") text = "account_invalid_response";
          co_return record_refresh_failure(state, fingerprint, std::move(text), !recoverable);
        }
        if (auto cleared = clear_refresh_failure(state); !cleared) co_return std::unexpected(cleared.error());
        log_refresh_event(state, "refresh_accepted", false, std::nullopt);
        co_return account_session_snapshot(state).access_token;
      }
      if (r.status == 408 || r.status == 429 || (r.status >= 500 && r.status <= 599)) {
        last_failure = refresh_failure_text(r);
        retry_after = r.retry_after;
      } else if (r.status == 403 && !r.invalid_json && code == "account_signed_in_elsewhere") {
        auto again = co_await read_refresh_token(state);
        if (again && *again == refresh_token) mark_refresh_signed_in_elsewhere(state, start_token);
        co_return record_refresh_failure(state, fingerprint, "account_signed_in_elsewhere", false);
      } else if (r.invalid_json) {
        co_return record_refresh_failure(state, fingerprint, "account_invalid_response", !recoverable);
      } else if (r.status >= 300 && r.status <= 399) {
        co_return record_refresh_failure(state, fingerprint, "account_refresh_redirect_refused", !recoverable);
      } else {
        co_return record_refresh_failure(state, fingerprint, refresh_failure_text(r), false);
      }
    }
    // Back-off before the next attempt.
    if (i == 2) co_return record_refresh_failure(state, fingerprint, last_failure, false);
    const uint64_t delay_ms =
        retry_after ? std::min<uint64_t>(*retry_after, kBackoffBudgetMs) * 1000 : 250ull << std::min(i, 8);
    if (slept_ms + delay_ms > kBackoffBudgetMs) co_return record_refresh_failure(state, fingerprint, last_failure, false);
    co_await account_clock(state).sleep_for(std::chrono::milliseconds(delay_ms));
    slept_ms += delay_ms;
    ++i;
  }
}

}  // namespace

Task<Result<std::string>> account_access_token(AppState& state) {
  AccountSessionSnapshot snapshot;
  std::optional<uint64_t> seen;
  if (auto done = token_without_refresh(state, snapshot, &seen)) co_return std::move(*done);
  co_return co_await account_token_after_refresh(state, std::move(snapshot), *seen);
}

}  // namespace orv::account
