/*
 * Runs the session functions against a fresh application state in each test and reads the state's
 * slots directly where no function exposes them. The store is checked together with its effects on
 * generation, sync gate and lease, then with refusal, an unusable lock and a captured identity.
 * Tables cover the error codes, reply statuses and the sequence of sign-ins.
 */
#include "backend/account/account_session.hpp"

#include <gtest/gtest.h>

#include "backend/account/account_test_fixture.hpp"

namespace orv::account {
namespace {

using testing::AccountFixture;

// The rows run in order on one state, so what each expects depends on the session the row before
// it left behind.
TEST(AccountSessionTest, StoreRaisesTheGenerationOnlyWhenTheIdentityChanges) {
  AccountFixture f;
  AppState& s = *f.state;
  struct Step {
    const char* name;
    NewAccountSession session;
    // Whether the account id or the recovery flag differs from the previous row. The second row
    // brings only a new token and expiry, so false; the third keeps u1 but turns recovery on, so
    // true.
    bool changed;
  } steps[] = {
      {"sign in as u1", {"a1", "u1", 100, false}, true},
      {"refresh for u1", {"a2", "u1", 200, false}, false},
      {"enter device recovery", {"a3", "u1", 300, true}, true},
      {"leave device recovery", {"a4", "u1", 300, false}, true},
      {"switch to u2", {"b1", "u2", 400, false}, true},
      {"sign out", {}, true},
  };
  // Counted by the test itself from 0. Five of the six rows are changes, so both end at 5.
  uint64_t generation = 0, gate_generation = 0;
  std::string previous_account;
  for (const auto& step : steps) {
    // Lease, pending deletion and the reconciled flag are set again before every store, because an
    // earlier row may have cleared them. What is left afterwards then shows the effect of this
    // store alone.
    SCOPED_TRACE(step.name);
    **s.futures_market_lease.lock() = MarketLease{"lease", 1};
    (*s.sync_gate.lock())->delete_pending = true;
    (*s.sync_gate.lock())->reconciled = true;
    ASSERT_TRUE(store_account_session(s, step.session, false).value());
    if (step.changed) ++generation, ++gate_generation;
    EXPECT_EQ((*s.account_session.lock())->generation, generation);
    auto gate = **s.sync_gate.lock();
    EXPECT_EQ(gate.delete_generation, gate_generation);
    EXPECT_EQ(gate.account_id, step.session.account_id);
    EXPECT_EQ(gate.delete_pending, !step.changed);
    // Cleared for another account and while recovery is required.
    EXPECT_EQ(gate.reconciled, previous_account == step.session.account_id && !step.session.device_recovery_required);
    // Updated only after the checks, which need the account of the row before.
    previous_account = step.session.account_id;
    EXPECT_EQ((**s.futures_market_lease.lock()).has_value(), !step.changed);
    auto snap = account_session_snapshot(s);
    EXPECT_EQ(snap.access_token, step.session.access_token);
    EXPECT_EQ(snap.access_expires_at, step.session.access_expires_at);
  }
}

TEST(AccountSessionTest, RefusalWhenTakenOverOrSuspended) {
  AccountFixture f;
  AppState& s = *f.state;
  ASSERT_TRUE(store_account_session(s, {"a1", "u1", 100, false}, false).value());
  mark_account_signed_in_elsewhere(s, "");  // empty token never matches
  EXPECT_FALSE((*s.account_session.lock())->signed_in_elsewhere);
  mark_account_signed_in_elsewhere(s, "a1");
  // A refusal is a plain false rather than an error, and the next line shows that the old token a1
  // is still in place.
  EXPECT_FALSE(store_account_session(s, {"a2", "u1", 100, false}, true).value());
  EXPECT_EQ(account_session_snapshot(s).access_token, "a1");
  EXPECT_EQ(account_refresh_precheck(s).error().code, "account_signed_in_elsewhere");
  ASSERT_TRUE(store_account_session(s, {"a2", "u1", 100, false}, false).value());  // a store clears the mark
  **s.account_refresh_state.lock() = "account_signed_in_elsewhere";
  // The store of a2 has cleared the mark by now, so only the suspension reason can cause this
  // refusal.
  EXPECT_FALSE(store_account_session(s, {"a3", "u1", 100, false}, true).value());
  // The same text arrives as a value here but as an error above: a suspension is returned as a
  // reason, the mark as a failure.
  EXPECT_EQ(account_refresh_precheck(s).value(), "account_signed_in_elsewhere");
}

TEST(AccountSessionTest, APoisonedSessionLockReportsFailureAndResetsTheIdentityState) {
  AccountFixture f;
  AppState& s = *f.state;
  **s.futures_market_lease.lock() = MarketLease{"lease", 1};
  // From here on both locking and reading the session report failure, which the checks below rely
  // on.
  s.account_session.lock()->poison();
  auto stored = store_account_session(s, {"a1", "u1", 100, false}, false);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, "account_session_state_failed");
  EXPECT_FALSE((**s.futures_market_lease.lock()).has_value());
  // The gate was stepped once although no session was stored, so work tied to the earlier identity
  // does not carry on.
  EXPECT_EQ((*s.sync_gate.lock())->delete_generation, 1u);
  EXPECT_EQ(account_session_identity(s).error().code, "account_session_state_failed");
  EXPECT_EQ(account_session_unchanged(s, {"u1", 0}, std::nullopt).error().code, "account_session_state_failed");
  // The precheck reports its own code for the same unusable lock, unlike the two calls above.
  EXPECT_EQ(account_refresh_precheck(s).error().code, "account_refresh_state_failed");
  // A snapshot has no way to report an error, so the failure appears as an empty session.
  EXPECT_TRUE(account_session_snapshot(s).account_id.empty());
}

TEST(AccountSessionTest, IdentityAndUnchanged) {
  AccountFixture f;
  AppState& s = *f.state;
  EXPECT_EQ(account_session_identity(s).error().code, "account_login_required");
  ASSERT_TRUE(store_account_session(s, {"a1", "u1", 100, false}, false).value());
  auto id = account_session_identity(s).value();
  EXPECT_EQ(id.account_id, "u1");
  EXPECT_TRUE(account_session_unchanged(s, id, "a1").value());
  EXPECT_FALSE(account_session_unchanged(s, id, "other").value());
  // The refresh swaps a1 for a2 without touching the generation, so the captured identity still
  // holds as long as no token is compared.
  ASSERT_TRUE(store_account_session(s, {"a2", "u1", 100, false}, false).value());
  EXPECT_TRUE(account_session_unchanged(s, id, std::nullopt).value());
  // Turning recovery on sets the flag and raises the generation, and either alone makes the
  // captured identity stale.
  ASSERT_TRUE(store_account_session(s, {"a3", "u1", 100, true}, false).value());
  EXPECT_EQ(account_session_identity(s).error().code, "account_device_recovery_required");
  EXPECT_FALSE(account_session_unchanged(s, id, std::nullopt).value());
}

TEST(AccountSessionTest, ErrorCodesAndReplies) {
  struct Code {
    const char* body;
    // The expected code, or none. The second row shows that a nested value of the wrong type hides
    // the top-level "y", the third that a "detail" text does not.
    std::optional<std::string> code;
  } codes[] = {{R"({"detail":{"error":"x"}})", "x"},
               {R"({"detail":{"error":5},"error":"y"})", std::nullopt},
               {R"({"detail":"text","error":"y"})", "y"},
               {R"({"error":"y"})", "y"},
               {R"(["error"])", std::nullopt}};
  for (const auto& c : codes) EXPECT_EQ(account_error_code(nlohmann::json::parse(c.body)), c.code) << c.body;

  struct Reply {
    const char* text;
    // "secure_store_read_failed:locked" expects 502 here, whereas account_error_response would
    // give 500 for the same text.
    unsigned status;
  } replies[] = {{"account_session_expired", 401},
                 {"account_login_required", 401},
                 {"account_device_recovery_forbidden", 403},
                 {"secure_store_read_failed:locked", 502},
                 {"account_signed_in_elsewhere", 502}};
  for (const auto& r : replies) {
    auto reply = market_account_error_reply(r.text);
    EXPECT_EQ(reply.status, r.status) << r.text;
    // Compared as parsed JSON, so the order of members in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(reply.body), (nlohmann::json{{"s", "error"}, {"code", r.text}}));
  }
}

TEST(AccountSessionTest, CacheFolderPerAccount) {
  AccountFixture f;
  EXPECT_EQ(account_cache_folder(*f.state), "acct-anonymous");
  ASSERT_TRUE(store_account_session(*f.state, {"a1", "user-1", 100, false}, false).value());
  const std::string folder = account_cache_folder(*f.state);
  // Five characters for "acct-" and sixteen hex digits.
  EXPECT_EQ(folder.size(), 5u + 16u);
  // The folder found through the session must equal the one computed from the id alone, so both
  // ways reach the same cache.
  EXPECT_EQ(folder, account_cache_folder_of("user-1"));
  EXPECT_NE(folder, account_cache_folder_of("user-2"));
}

}  // namespace
}  // namespace orv::account
