/*
 * Runs the access-token provider against a scripted account service, with a clock moved by hand
 * and an in-memory key-chain. A typical test puts a session and a refresh token into an
 * AccountFixture, scripts replies per path, runs the coroutine on a TaskThread and then compares
 * the token or error code, the requests the service received and what is left in session and
 * key-chain. The choice of thread matters, because the provider keeps a thread-local copy of the
 * last fresh token: a new TaskThread starts with an empty copy, a reused one may answer from its
 * copy. Tests about overlapping calls first wait until a request or a sleeper is visible, then
 * act.
 */
#include "backend/account/account_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "backend/account/account_lifecycle.hpp"
#include "backend/account/account_session.hpp"
#include "backend/account/account_sign_in.hpp"
#include "backend/account/account_test_fixture.hpp"

namespace orv::account {
namespace {

using testing::AccountFixture;
using testing::kWallStart;
using testing::TaskThread;
using testing::token_body;
using test::FakeAccountService;
using test::FakeReply;

// A refresh starts here with each call; only a 404 makes that same call go on to the plain path
// below.
constexpr const char* kRecoverable = "/account/refresh-recoverable";
constexpr const char* kRefresh = "/account/refresh";

// The access token's lifetime comes from token_body; the user matters only to tests that sign in
// more than one account.
FakeReply tokens(const std::string& access, const std::string& refresh, const std::string& user = "u1") {
  return FakeAccountService::json(200, token_body(access, refresh, user));
}

// One call on `runner`'s thread (which keeps its copy of the fresh token
// between calls).
Result<std::string> token_on(TaskThread& runner, AccountFixture& f) {
  // Stays empty if the coroutine did not finish; the caller then gets the code "not_finished"
  // instead of a read of an empty optional.
  std::optional<Result<std::string>> out;
  runner.start([&] { return account_access_token(*f.state); }, &out);
  EXPECT_TRUE(runner.wait_all());
  return out ? *out : Result<std::string>(std::unexpected(Error{"not_finished", ""}));
}

// One call on a thread of its own, so nothing was copied before it.
Result<std::string> token_now(AccountFixture& f) {
  // The thread-local copy starts with both stamps 0, which match no state, so this call must read
  // session and suspension reason under their locks.
  TaskThread runner;
  return token_on(runner, f);
}

// The token, or the error code.
std::string token_or_code(const Result<std::string>& r) { return r ? "token:" + *r : "error:" + r.error().code; }

// The limits are strict comparisons. With 61 s left, start+61 > start+60 holds and the token is
// handed out; with 60 s, start+60 > start+60 fails and a refresh runs. The probe needs expiry >
// now, so 1 s left still probes, while 0 s left goes straight to the refresh.
TEST(AccountAccessTokenTest, SixtyOneSecondsIsFreshSixtyIsRefreshed) {
  struct Case {
    const char* name;
    int64_t expires_in;
    bool refreshed;
    bool probed;  // not yet expired, only inside the margin
  } cases[] = {
      {"61 s left: fresh", 61, false, false},
      {"60 s left: refreshed after a probe", 60, true, true},
      {"1 s left: probed", 1, true, true},
      {"expired: refreshed without a probe", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    f.put_session("old-access", "u1", kWallStart + c.expires_in);
    f.put_refresh_token("rt-1");
    f.service.script(kRecoverable, {tokens("new-access", "rt-2")});
    // A 200 from the probe lets the refresh go on; only a 403 with "account_signed_in_elsewhere"
    // would stop it.
    f.service.script("/account/profile", {FakeAccountService::json(200, R"({"id":"u1"})")});
    auto token = token_now(f);
    ASSERT_TRUE(token) << token.error().code;
    EXPECT_EQ(*token, c.refreshed ? "new-access" : "old-access");
    EXPECT_EQ(f.service.requests(kRecoverable).size(), c.refreshed ? 1u : 0u);
    auto probes = f.service.requests("/account/profile");
    ASSERT_EQ(probes.size(), c.probed ? 1u : 0u);
    if (c.probed) {
      // The probe has to carry the old access token, since the question is whether that very
      // session was taken over.
      EXPECT_EQ(probes[0].header("Authorization"), "Bearer old-access");
    }
    if (c.refreshed) {
      EXPECT_EQ(f.stored_refresh_token(), "rt-2");
      auto body = nlohmann::json::parse(f.service.requests(kRecoverable)[0].body);
      EXPECT_EQ(body["refresh_token"], "rt-1");
      EXPECT_EQ(body["operation_id"].get<std::string>().size(), 64u);
      // The refresh is authorised by the refresh token in its body, so the old bearer token must
      // not be sent along.
      EXPECT_FALSE(f.service.requests(kRecoverable)[0].has_header("Authorization"));
    }
  }
}

// No session is stored, so no caller finds a fresh token and no probe is sent. One caller gets the
// refresh lock and posts; the others queue on it and look at the session again once they hold it.
// Without that second look each would spend a refresh of its own.
TEST(AccountAccessTokenTest, ThirtyTwoStaleCallersShareOneRefresh) {
  AccountFixture f;
  f.put_refresh_token("rt-1");
  f.service.script(kRecoverable, {tokens("new-access", "rt-2")});
  std::vector<std::optional<Result<std::string>>> out(32);
  {
    // The block ends the runner before the results are read.
    TaskThread runner;
    for (auto& o : out) runner.start([&] { return account_access_token(*f.state); }, &o);
    ASSERT_TRUE(runner.wait_all());
  }
  for (auto& o : out) {
    ASSERT_TRUE(o && *o);
    EXPECT_EQ(**o, "new-access");
  }
  // Counts every path, so a stray probe or a second refresh would show up here too.
  EXPECT_EQ(f.service.requests().size(), 1u);
}

// Sharing rests on the failure generation. A waiter that read generation g before queuing finds
// the record at g+1 and takes its failure. A caller that arrives later reads g+1 itself, which is
// not below the record's generation, so it refreshes anew.
TEST(AccountAccessTokenTest, ADefinitiveFailureIsSharedWithWaitersThenTheNextCallerTriesAgain) {
  AccountFixture f;
  f.put_refresh_token("rt-1");
  // This one scripted reply answers all three attempts.
  f.service.script(kRecoverable, {FakeAccountService::json(500, R"({"detail":"busy"})")});
  std::optional<Result<std::string>> first, waiter;
  {
    TaskThread runner;
    runner.start([&] { return account_access_token(*f.state); }, &first);
    runner.start([&] { return account_access_token(*f.state); }, &waiter);
    // Back-off after the first and the second attempt: 250 ms, then 500 ms.
    for (auto ms : {250, 500}) {
      // The waiter is queued on the refresh lock and does not sleep, so exactly one sleeper means
      // the refreshing call has reached its back-off. Advancing the clock before that would not
      // wake it.
      ASSERT_TRUE(TaskThread::wait_until([&] { return f.clock->sleepers() == 1; }));
      f.clock->advance(std::chrono::milliseconds(ms));
    }
    ASSERT_TRUE(runner.wait_all());
  }
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().code, "account_refresh_failed:500");
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().code, "account_refresh_failed:500");
  // Three posts in all: the third failure ends the call without another sleep, and the waiter adds
  // none.
  EXPECT_EQ(f.service.requests(kRecoverable).size(), 3u);
  auto stages = f.stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "refresh_failure_shared"), stages.end());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "refresh_can_retry_next_call"), stages.end());

  // The refresh token is still "rt-1", so this shows that a failure with a known outcome does not
  // block the same token.
  f.service.script(kRecoverable, {tokens("new-access", "rt-2")});
  auto later = token_now(f);
  ASSERT_TRUE(later) << later.error().code;
  EXPECT_EQ(*later, "new-access");
  EXPECT_EQ(f.service.requests(kRecoverable).size(), 4u);
}

// After the 404 the request is resent at once to the plain path, without back-off. When that reply
// is lost, the service may already have rotated the token, so the call neither retries nor lets
// later callers retry: the record is kept with its outcome unknown and is matched by the refresh
// token's fingerprint.
TEST(AccountAccessTokenTest, A404ThenALostReplyLatchesOutcomeUnknownUntilTheRefreshTokenChanges) {
  AccountFixture f;
  f.put_refresh_token("rt-1");
  f.service.script(kRecoverable, {FakeAccountService::json(404, R"({"detail":"Not Found"})")});
  FakeReply cut = tokens("new-access", "rt-2");
  cut.truncate_body_at = 5;  // the service took the refresh, its reply is lost
  f.service.script(kRefresh, {cut});
  auto first = token_now(f);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().code.starts_with("account_read_failed:")) << first.error().code;
  EXPECT_EQ(f.service.requests().size(), 2u);

  // These callers read the current generation, so the generation test alone would let them
  // refresh; the unknown outcome is what holds them back.
  for (int i = 0; i < 2; ++i) {
    auto again = token_now(f);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, first.error().code);
  }
  EXPECT_EQ(f.service.requests().size(), 2u);  // no traffic while latched
  auto stages = f.stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "refresh_outcome_unknown"), stages.end());

  // Another refresh token has another fingerprint, so the old record no longer matches. The new
  // call also begins at the recoverable path again, as the fallback to the plain one lasts for a
  // single call.
  f.put_refresh_token("rt-from-sign-in");
  f.service.script(kRecoverable, {tokens("access-3", "rt-3")});
  auto after = token_now(f);
  ASSERT_TRUE(after) << after.error().code;
  EXPECT_EQ(*after, "access-3");
}

// The service's Retry-After replaces the 250 ms default. "2" gives 2000 ms, within the 5000 ms
// budget, so the call sleeps and tries again. "6" gives 6000 ms, above the budget, so it fails at
// once with the code from the reply body.
TEST(AccountAccessTokenTest, RetryAfterTwoWaitsSixGivesUp) {
  struct Case {
    const char* retry_after;
    bool waits;
  } cases[] = {{"2", true}, {"6", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    AccountFixture f;
    f.put_refresh_token("rt-1");
    f.service.script(kRecoverable, {FakeAccountService::json(503, R"({"detail":{"error":"rate_limited"}})",
                                                             {{"Retry-After", c.retry_after}}),
                                    tokens("new-access", "rt-2")});
    TaskThread runner;
    std::optional<Result<std::string>> out;
    runner.start([&] { return account_access_token(*f.state); }, &out);
    if (c.waits) {
      ASSERT_TRUE(TaskThread::wait_until([&] { return f.clock->sleepers() == 1; }));
      // At 1999 ms the call must still be asleep with one request sent; the last millisecond
      // completes the 2000 ms.
      f.clock->advance(std::chrono::milliseconds(1999));
      EXPECT_EQ(f.clock->sleepers(), 1u);
      EXPECT_EQ(f.service.requests().size(), 1u);
      f.clock->advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(runner.wait_all());
    if (c.waits) {
      ASSERT_TRUE(*out) << (*out).error().code;
      EXPECT_EQ(**out, "new-access");
    } else {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().code, "rate_limited");
      EXPECT_EQ(f.service.requests().size(), 1u);
    }
  }
}

// A 401 with "invalid_refresh_token" is final. The provider deletes the key-chain token and clears
// the session under the session-write lock, provided the key-chain still holds the token that was
// rejected. The session had expired 5 s before, so no probe precedes the refresh.
TEST(AccountAccessTokenTest, ARejectedRefreshTokenEndsTheSession) {
  AccountFixture f;
  f.put_session("old-access", "u1", kWallStart - 5);
  f.put_refresh_token("rt-1");
  **f.state->futures_market_lease.lock() = MarketLease{"lease", kWallStart + 100};
  // Read before the call, because clearing the session must raise the generation by exactly one;
  // the market lease has to go with the session.
  const uint64_t generation = (*f.state->account_session.lock())->generation;
  f.service.script(kRecoverable,
                   {FakeAccountService::json(401, R"({"detail":{"error":"invalid_refresh_token"}})")});
  auto token = token_now(f);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "account_session_expired");
  EXPECT_FALSE(f.stored_refresh_token());
  auto snapshot = account_session_snapshot(*f.state);
  EXPECT_TRUE(snapshot.account_id.empty());
  EXPECT_TRUE(snapshot.access_token.empty());
  EXPECT_EQ((*f.state->account_session.lock())->generation, generation + 1);
  EXPECT_FALSE((**f.state->futures_market_lease.lock()).has_value());

  // With the key-chain empty the next call stops at the missing refresh token, which is why the
  // request count stays at one.
  auto next = token_now(f);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, "account_login_required");
  EXPECT_EQ(f.service.requests().size(), 1u);
}

// By the time the reply arrives the service has replaced "rt-1" with "rt-2". Dropping the reply
// whole would leave a spent token in the key-chain, so the new one is written while the session
// stays empty and the caller gets the suspension error.
TEST(AccountAccessTokenTest, ARefreshReplyAfterSuspendRotatesTheKeyChainAndStoresNoSession) {
  AccountFixture f;
  f.put_refresh_token("rt-1");
  FakeReply slow = tokens("new-access", "rt-2");
  // The delay keeps the reply out long enough for the suspension below to come first.
  slow.head_delay = std::chrono::milliseconds(500);
  f.service.script(kRecoverable, {slow});
  TaskThread runner;
  std::optional<Result<std::string>> out;
  runner.start([&] { return account_access_token(*f.state); }, &out);
  // The request must have left before the suspension. Otherwise the check ahead of each attempt
  // would end the call with nothing sent, and no rotation would be tested.
  ASSERT_TRUE(TaskThread::wait_until([&] { return f.service.requests().size() == 1; }));
  EXPECT_EQ(suspend_account_session(*f.state).status, 200u);
  ASSERT_TRUE(runner.wait_all());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().code, "account_signed_in_elsewhere");
  EXPECT_EQ(f.stored_refresh_token(), "rt-2");
  EXPECT_TRUE(account_session_snapshot(*f.state).access_token.empty());
}

// Signs in as "userB" (access "b-1", refresh "rt-B") through the sign-in flow,
// on a thread of its own; the page's status, 0 when it did not answer.
unsigned sign_in_as_user_b(AccountFixture& f) {
  f.service.script("/account/login", {tokens("b-1", "rt-B", "userB")});
  TaskThread page;
  std::optional<http::Response> login;
  page.start([&] { return sign_in_with_account_service(*f.state, "/account/login", R"({"email":"b@example.test"})"); },
             &login);
  EXPECT_TRUE(page.wait_all());
  return login ? login->status : 0u;
}

// Session and key-chain are checked together: a late reply that overwrote just one of them would
// pair one account's access token with the other's refresh token.
void expect_user_b_signed_in(AccountFixture& f) {
  auto snapshot = account_session_snapshot(*f.state);
  EXPECT_EQ(snapshot.account_id, "userB");
  EXPECT_EQ(snapshot.access_token, "b-1");
  EXPECT_EQ(f.stored_refresh_token(), "rt-B");
}

// A sign-in while a refresh for the previous account is out: whatever the
// service then answers to that refresh, the new session and its refresh token
// stay as they are, and the refresh caller is told the session changed.
TEST(AccountAccessTokenTest, ARefreshStillOutWhenAnotherAccountSignsInLeavesTheNewSession) {
  // The two replies take different ways, one through apply_refresh_reply and one through
  // refresh_token_rejected. Both read the key-chain again under the session-write lock, find
  // "rt-B" where "rt-A" was sent, and leave everything alone. No failure is recorded either, since
  // the outcome belongs to the old token.
  struct Case {
    const char* name;
    FakeReply reply;
  } cases[] = {
      {"tokens for the old account", tokens("a-new", "rt-A2", "userA")},
      {"old refresh token rejected", FakeAccountService::json(401, R"({"detail":{"error":"invalid_refresh_token"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    // Already expired, so there is no probe and the held request is the refresh itself.
    f.put_session("a-old", "userA", kWallStart - 5);
    f.put_refresh_token("rt-A");
    f.service.script(kRecoverable, {c.reply});
    f.service.hold(kRecoverable);
    TaskThread refresher;
    std::optional<Result<std::string>> refreshed;
    refresher.start([&] { return account_access_token(*f.state); }, &refreshed);
    // Waits until the service holds the refresh, so the sign-in surely falls between its request
    // and its reply.
    ASSERT_TRUE(TaskThread::wait_until([&] { return f.service.held() == 1; }));

    ASSERT_EQ(sign_in_as_user_b(f), 200u);
    f.service.release();
    ASSERT_TRUE(refresher.wait_all());

    ASSERT_FALSE(*refreshed);
    EXPECT_EQ(refreshed->error().code, "account_session_changed");
    expect_user_b_signed_in(f);
    EXPECT_EQ(token_or_code(token_now(f)), "token:b-1");
  }
}

// The same for a logout whose call to the service is still out: the sign-in
// that came meanwhile keeps its session and its refresh token.
TEST(AccountAccessTokenTest, ALogoutStillOutWhenAnotherAccountSignsInLeavesTheNewSession) {
  AccountFixture f;
  // An hour of validity keeps the access token fresh, so the logout needs no refresh and the held
  // request is the logout call.
  f.put_session("a-1", "userA", kWallStart + 3600);
  f.put_refresh_token("rt-A");
  f.service.script("/account/logout", {FakeAccountService::json(200, "{}")});
  f.service.hold("/account/logout");
  TaskThread leaving;
  std::optional<http::Response> logout;
  leaving.start([&] { return logout_account(*f.state); }, &logout);
  ASSERT_TRUE(TaskThread::wait_until([&] { return f.service.held() == 1; }));

  ASSERT_EQ(sign_in_as_user_b(f), 200u);
  f.service.release();
  ASSERT_TRUE(leaving.wait_all());

  // The page that logged out still gets its 200, although the session now stored is another
  // account's and must stay.
  EXPECT_EQ(logout->status, 200u);
  expect_user_b_signed_in(f);
}

TEST(AccountAccessTokenTest, StatesThatAnswerWithoutTheNetwork) {
  // The rows without a session get past the fresh test and end at the suspension reason, the
  // key-chain read or the missing refresh token. All of these come before the first request.
  struct Case {
    const char* name;
    std::function<void(AccountFixture&)> setup;
    const char* code;
  } cases[] = {
      {"no refresh token", [](AccountFixture&) {}, "account_login_required"},
      {"suspended",
       [](AccountFixture& f) {
         f.put_refresh_token("rt-1");
         **f.state->account_refresh_state.lock() = "account_signed_in_elsewhere";
       },
       "account_signed_in_elsewhere"},
      {"signed in elsewhere",
       [](AccountFixture& f) {
         // With 1000 s left this token counts as fresh, so the row passes only if the taken-over
         // mark is looked at before the expiry; the device recovery row works the same way.
         f.put_session("a", "u1", kWallStart + 1000);
         (*f.state->account_session.lock())->signed_in_elsewhere = true;
       },
       "account_signed_in_elsewhere"},
      {"device recovery",
       [](AccountFixture& f) {
         f.put_session("a", "u1", kWallStart + 1000);
         (*f.state->account_session.lock())->device_recovery_required = true;
       },
       "account_device_recovery_required"},
      {"key-chain unreadable",
       [](AccountFixture& f) { f.keychain->set_failure(MemorySecretStore::Op::kRead, "locked"); },
       "secure_store_read_failed:locked"},
      {"no Secret Service",
       [](AccountFixture& f) { f.keychain->set_failure(MemorySecretStore::Op::kOpen, "no service"); },
       "secure_store_open_failed:no service"},
      {"poisoned suspension lock", [](AccountFixture& f) { f.state->account_refresh_state.lock()->poison(); },
       "account_refresh_state_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    c.setup(f);
    auto token = token_now(f);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, c.code);
    // Guards the order of the steps: a probe or refresh sent before these checks would still give
    // the right code but show up here.
    EXPECT_TRUE(f.service.requests().empty());
  }
}

// With 30 s left the token is inside the 60 s margin but not expired, so the probe runs first. Its
// 403 ends the call before "rt-1" is posted.
TEST(AccountAccessTokenTest, ProbeThatFindsTheSessionTakenOverSpendsNoRefreshToken) {
  AccountFixture f;
  f.put_session("old-access", "u1", kWallStart + 30);
  f.put_refresh_token("rt-1");
  f.service.script("/account/profile",
                   {FakeAccountService::json(403, R"({"detail":{"error":"account_signed_in_elsewhere"}})")});
  auto token = token_now(f);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "account_signed_in_elsewhere");
  EXPECT_TRUE(f.service.requests(kRecoverable).empty());
  // The mark stays on the session, so later calls are refused at the first step without another
  // probe.
  EXPECT_TRUE((*f.state->account_session.lock())->signed_in_elsewhere);
}

// Each reply here ends the call on the first attempt; retries are for 408, 429, 5xx and failed
// exchanges. A redirect is refused, not followed, and a missing access token is reported as
// "account_invalid_response" instead of its internal code. With no session stored there is no
// probe, so one request is the exact count.
TEST(AccountAccessTokenTest, ReplyTable) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    const char* code;
  } cases[] = {
      {"redirect", {FakeAccountService::json(302, "{}", {{"Location", "/elsewhere"}})}, "account_refresh_redirect_refused"},
      {"not JSON", {FakeAccountService::json(200, "<html>")}, "account_invalid_response"},
      {"no access token", {FakeAccountService::json(200, R"({"refresh_token":"x"})")}, "account_invalid_response"},
      {"device recovery mode",
       {FakeAccountService::json(200, R"({"access_token":"a","refresh_token":"b","session_mode":"device_recovery"})")},
       "account_session_mode_invalid"},
      {"service code", {FakeAccountService::json(400, R"({"error":"bad_operation"})")}, "bad_operation"},
      {"taken over", {FakeAccountService::json(403, R"({"detail":{"error":"account_signed_in_elsewhere"}})")},
       "account_signed_in_elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    f.put_refresh_token("rt-1");
    f.service.script(kRecoverable, c.replies);
    auto token = token_now(f);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, c.code);
    EXPECT_EQ(f.service.requests().size(), 1u);
  }
}

// The fresh path keeps a copy per thread. Every change of the session or of
// the suspension reason, through whatever holder, must reach the next call on
// a thread that holds a copy, just as it reaches a thread that has none.
TEST(AccountAccessTokenTest, AThreadsCopyOfTheFreshTokenFollowsEverySessionChange) {
  // The copy is good only while the stamps of both session and suspension reason stand. The rows
  // therefore change the state through the account functions, through a bare lock and by
  // poisoning, since each way must make the copy stop matching. The last two move just the clock:
  // the stamps stand, and the expiry test alone decides. After 939 s 61 s are left and the token
  // is given; after 940 s 60 s are left and it is not.
  struct Case {
    const char* name;
    std::function<void(AccountFixture&)> change;
    std::string expected;
  } cases[] = {
      {"nothing changed", [](AccountFixture&) {}, "token:access-1"},
      {"session read by others", [](AccountFixture& f) { (void)account_session_snapshot(*f.state); },
       "token:access-1"},
      {"new session stored",
       [](AccountFixture& f) {
         ASSERT_TRUE(store_account_session(*f.state, {"access-2", "u1", kWallStart + 1000, false}, false));
       },
       "token:access-2"},
      {"token written by a holder", [](AccountFixture& f) { (*f.state->account_session.lock())->access_token = "x"; },
       "token:x"},
      {"signed out", [](AccountFixture& f) { ASSERT_TRUE(clear_account_session(*f.state)); },
       "error:account_login_required"},
      {"suspended", [](AccountFixture& f) { (void)suspend_account_session(*f.state); },
       "error:account_signed_in_elsewhere"},
      {"suspension reason set", [](AccountFixture& f) { **f.state->account_refresh_state.lock() = "why"; },
       "error:why"},
      {"taken over", [](AccountFixture& f) { mark_account_signed_in_elsewhere(*f.state, "access-1"); },
       "error:account_signed_in_elsewhere"},
      {"device recovery",
       [](AccountFixture& f) { (*f.state->account_session.lock())->device_recovery_required = true; },
       "error:account_device_recovery_required"},
      {"session lock poisoned", [](AccountFixture& f) { f.state->account_session.lock()->poison(); },
       "error:account_refresh_state_failed"},
      {"suspension lock poisoned", [](AccountFixture& f) { f.state->account_refresh_state.lock()->poison(); },
       "error:account_refresh_state_failed"},
      {"61 s left", [](AccountFixture& f) { f.clock->advance(std::chrono::seconds(1000 - 61)); }, "token:access-1"},
      {"60 s left: refresh (no refresh token)",
       [](AccountFixture& f) { f.clock->advance(std::chrono::seconds(1000 - 60)); }, "error:account_login_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    f.put_session("access-1", "u1", kWallStart + 1000);
    TaskThread warm;
    // The first call fills this thread's copy and the second can be answered from it, so the
    // change below meets a copy in use.
    EXPECT_EQ(token_or_code(token_on(warm, f)), "token:access-1");
    EXPECT_EQ(token_or_code(token_on(warm, f)), "token:access-1");
    c.change(f);
    EXPECT_EQ(token_or_code(token_on(warm, f)), c.expected);
    // The same question on a thread without a copy shows that the expected answer is the session's
    // own and not an effect of the copy.
    EXPECT_EQ(token_or_code(token_now(f)), c.expected);
    // Holds for the 60 s row too: the key-chain is read before the probe, and with no refresh
    // token the call ends there.
    EXPECT_TRUE(f.service.requests().empty());
  }
  // Two states served on one thread: each call gets its own state's token.
  AccountFixture a, b;
  a.put_session("access-a", "u1", kWallStart + 1000);
  b.put_session("access-b", "u2", kWallStart + 1000);
  TaskThread warm;
  // Taking turns makes each call find the other state's copy on its thread. Both tokens are fresh,
  // so only the stamps, which are not shared between states, keep "access-a" from being handed out
  // for b.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(token_or_code(token_on(warm, a)), "token:access-a");
    EXPECT_EQ(token_or_code(token_on(warm, b)), "token:access-b");
  }
}

// Random changes of session, suspension reason and clock: after each, a call
// on a thread that keeps its copy answers what a call without one answers.
TEST(AccountAccessTokenTest, RandomChangesGiveTheSameAnswerWithAndWithoutTheCopy) {
  AccountFixture f;
  // The fixed seed gives the same sequence in each run, so the step number in a failure's trace is
  // enough to find it again.
  std::mt19937 rng(20261217);
  // Gives 0 to n-1; n must be above 0.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  TaskThread warm;
  for (int i = 0; i < 300; ++i) {
    switch (pick(7)) {
      case 0: {
        // The expiry lies 0 to 199 s ahead, so some sessions are stored already inside the 60 s
        // margin and others are fresh.
        NewAccountSession s{"t-" + std::to_string(i), "u" + std::to_string(pick(2)),
                            f.clock->wall_secs() + static_cast<uint64_t>(pick(200)), pick(10) == 0};
        // Asserts only that the store did not fail; a result that holds false, a refused store, is
        // allowed here.
        ASSERT_TRUE(store_account_session(*f.state, s, pick(2) == 0));
        break;
      }
      case 1: ASSERT_TRUE(clear_account_session(*f.state)); break;
      case 2: **f.state->account_refresh_state.lock() = "reason-" + std::to_string(i); break;
      case 3: **f.state->account_refresh_state.lock() = std::nullopt; break;
      case 4: mark_account_signed_in_elsewhere(*f.state, account_session_snapshot(*f.state).access_token); break;
      // Moves 0 to 119 s, which can carry a token across the margin while both stamps stay as they
      // were.
      case 5: f.clock->advance(std::chrono::seconds(pick(120))); break;
      default: (void)account_session_snapshot(*f.state); break;
    }
    SCOPED_TRACE(i);
    // The order matters: the first call meets whatever copy the earlier steps left, the second has
    // none, and the third runs on the copy the first may have just renewed.
    const std::string with_copy = token_or_code(token_on(warm, f));
    EXPECT_EQ(with_copy, token_or_code(token_now(f)));
    EXPECT_EQ(with_copy, token_or_code(token_on(warm, f)));
  }
  // No refresh token is ever put into the key-chain, so a call without a fresh token ends before
  // it reaches the network.
  EXPECT_TRUE(f.service.requests().empty());
}

// Appends the number of each token it gets, "t-17" as 17, until stop is set. An error or a foreign
// token ends it early with false. The references must outlive the coroutine, and seen belongs to
// this one collector until it has finished.
Task<bool> collect_tokens(AppState& state, std::vector<int>& seen, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto token = co_await account_access_token(state);
    if (!token || !token->starts_with("t-")) co_return false;
    seen.push_back(std::stoi(token->substr(2)));
  }
  co_return true;
}

// Four threads take tokens while the session is replaced 200 times: each
// thread sees the stored tokens in their order (never an older one after a
// newer), and the last one once the writer is done.
TEST(AccountAccessTokenTest, ConcurrentCallersFollowTheStoredTokensInOrder) {
  AccountFixture f;
  // Stored before the threads start and with no refresh token behind it, so a call that missed the
  // session would fail and end its collector with false.
  f.put_session("t-0", "u1", kWallStart + 1000);
  constexpr int kThreads = 4, kStores = 200;
  // Declared before the runners, which use them until they are joined.
  std::vector<std::vector<int>> seen(kThreads);
  // Sized once and not grown afterwards, because the collectors hold references to the elements.
  std::vector<std::optional<bool>> done(kThreads);
  std::atomic<bool> stop{false};
  std::vector<TaskThread> runners(kThreads);
  for (int t = 0; t < kThreads; ++t)
    runners[t].start([&, t] { return collect_tokens(*f.state, seen[t], stop); }, &done[t]);
  for (int i = 1; i <= kStores; ++i) {
    // Not an ASSERT: returning from here would leave stop unset while the collectors still loop on
    // it.
    EXPECT_TRUE(store_account_session(*f.state, {"t-" + std::to_string(i), "u1", kWallStart + 1000, false}, false));
    // Ten short pauses over the 200 stores give the collectors time to see tokens in between and
    // not just the first and the last.
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Set after the last store and before the waits below, which could not end while the collectors
  // loop.
  stop = true;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(runners[t].wait_all());
    ASSERT_EQ(done[t], std::optional<bool>(true));
    // Repeated and skipped numbers are fine; a smaller number after a larger one would mean that
    // an outdated copy was handed out.
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
    // Asked on the collector's own thread, whose copy may date from an earlier store, so it has to
    // notice the final one.
    EXPECT_EQ(token_or_code(token_on(runners[t], f)), "token:t-200");
  }
}

}  // namespace
}  // namespace orv::account
