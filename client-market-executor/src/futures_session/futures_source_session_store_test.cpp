/*
 * Drives the session store through its public functions and checks both the answers and what is
 * stored afterwards. Requests are built from base_snapshot and the shared fixture helpers, then
 * altered in the one respect a case is about. Outcomes and error codes are folded into one string,
 * which lets a table row hold either. The store is shared by the whole process, so each test
 * starts and ends with a reset, and the loops that need a fresh start for each case reset it
 * again. The revision table is the exception: its rows form one continuous history.
 */
#include "futures_session/futures_source_session_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "futures_session/futures_source_test_fixture.hpp"

namespace cme {
namespace {

using namespace cme::testing;

// The outcome word of an answer, or its error code.
std::string outcome(const Result<JsonValue>& r) {
  // Error codes and outcome words share one string. The answer of a release has no outcome member,
  // so for releases this is used only where a refusal is expected.
  if (!r) return r.error().code;
  return r->as_object().at("outcome").as_string();
}

// A snapshot of three minutes (the middle one traded) with a native daily bar.
FuturesSourceUpdate base_snapshot() {
  // Minute 2 is left out so that later tests can place a bound inside the gap. The snapshot
  // carries minute revision 1 and a daily bar at revision 3, the numbers that the regression and
  // conflict cases are measured against.
  FuturesSourceUpdate u = full_snapshot({source_minute(end_at(0), 0), source_minute(end_at(1), 1),
                                         source_minute(end_at(3), 0)});
  u.native_daily = native_daily(3);
  // Without this flag the store ignores the bar and keeps whatever it already had.
  u.native_daily_changed = true;
  return u;
}

class SourceSessionStoreTest : public ::testing::Test {
 protected:
  // The reset also clears the unusable mark, so a test that breaks the store does not affect the
  // next one.
  void SetUp() override { reset_source_session_store_for_testing(); }
  void TearDown() override { reset_source_session_store_for_testing(); }

  static Result<JsonValue> snapshot(std::string_view owner, std::uint64_t revision = 5,
                                    FuturesSourceUpdate u = base_snapshot()) {
    return apply_source_session(owner, rb_identity(revision), std::move(u), std::nullopt);
  }
  // Adds one minute, number 4, at minute revision 2. Clearing replace_minutes makes it a merge
  // into the stored minutes, and the base must name the stored symbol revision for it to be
  // applied.
  static Result<JsonValue> update(std::string_view owner, std::uint64_t revision, std::uint64_t base) {
    FuturesSourceUpdate u = full_snapshot({source_minute(end_at(4), 2)}, 2);
    u.minute.replace_minutes = false;
    u.quote_changed = false;
    return apply_source_session(owner, rb_identity(revision), std::move(u), base);
  }
  // The name must be present, since the result of find is used unchecked. The reference points
  // into the answer, so with a temporary answer it may be used only within the same expression.
  static const JsonValue& member(const Result<JsonValue>& r, std::string_view name) {
    return r->as_object().find(name)->second;
  }
};

TEST_F(SourceSessionStoreTest, OwnerLengthAndCapacity) {
  EXPECT_EQ(outcome(snapshot(std::string(128, 'o'))), "applied");
  EXPECT_EQ(outcome(snapshot("")), "futures_source_owner_invalid");
  EXPECT_EQ(outcome(snapshot(std::string(129, 'o'))), "futures_source_owner_invalid");
  // Frees the place of the 128-byte owner; otherwise the loop below would meet the limit at its
  // last owner.
  ASSERT_TRUE(release_source_session(std::string(128, 'o')));

  for (int i = 0; i < 64; ++i) ASSERT_EQ(outcome(snapshot("owner-" + std::to_string(i))), "applied") << i;
  EXPECT_EQ(outcome(snapshot("owner-64")), "futures_source_owner_capacity");
  EXPECT_EQ(outcome(update("owner-64", 6, 5)), "futures_source_snapshot_required") << "base revision, no session";
  EXPECT_EQ(outcome(update("owner-7", 6, 5)), "applied") << "a stored owner still updates";
  EXPECT_EQ(outcome(snapshot("owner-8", 9)), "applied") << "a stored owner still takes snapshots";
  // Releasing one of the 64 owners makes room for exactly one new one, so owner-64 now fits and
  // owner-65 does not.
  EXPECT_TRUE(member(release_source_session("owner-0"), "released").as_bool());
  EXPECT_EQ(outcome(snapshot("owner-64")), "applied");
  EXPECT_EQ(outcome(snapshot("owner-65")), "futures_source_owner_capacity");
}

// One owner's session through a sequence of requests; each step's outcome and
// the stored symbol revision after it.
TEST_F(SourceSessionStoreTest, RevisionOrderingTable) {
  // Each row acts on the session the rows before it left behind, so rows cannot be moved or
  // dropped without working out the later expectations again.
  struct Step {
    const char* name;
    std::function<Result<JsonValue>()> run;
    const char* outcome;
    std::uint64_t stored_revision;
  };
  // Returns a step that builds a fresh base_snapshot at the given revision, applies the edit and
  // sends it. Passing a base turns the same data into an update. The captures are copies because
  // the step runs long after this call has returned.
  const auto with = [](std::uint64_t revision, std::function<void(FuturesViewIdentity&, FuturesSourceUpdate&)> edit,
                       std::optional<std::uint64_t> base = std::nullopt) {
    return [=]() {
      FuturesViewIdentity id = rb_identity(revision);
      FuturesSourceUpdate u = base_snapshot();
      edit(id, u);
      return apply_source_session("chart-1", id, u, base);
    };
  };
  const auto same = [](FuturesViewIdentity&, FuturesSourceUpdate&) {};
  const Step steps[] = {
      {"first snapshot", [] { return snapshot("chart-1", 5); }, "applied", 5},
      {"base revision names an older session", [] { return update("chart-1", 6, 4); },
       "futures_source_snapshot_required", 5},
      {"update at the stored revision", [] { return update("chart-1", 5, 5); }, "already_seen", 5},
      {"update at the stored revision, other base", [] { return update("chart-1", 5, 9); }, "already_seen", 5},
      {"update on the stored revision", [] { return update("chart-1", 6, 5); }, "applied", 6},
      {"earlier trading day",
       with(9, [](FuturesViewIdentity& id, FuturesSourceUpdate&) { id.trading_day = "2025-11-03"; }),
       "already_seen", 6},
      {"update of another source day",
       with(7, [](FuturesViewIdentity& id, FuturesSourceUpdate& u) {
         // Base 6 does match the stored revision, so the different day alone causes the refusal.
         id.trading_day = "2025-11-05";
         u.minute.replace_minutes = false;
       }, 6),
       "futures_source_snapshot_required", 6},
      {"other canonical", with(7, [](FuturesViewIdentity& id, FuturesSourceUpdate&) { id.canonical = "future:XSGE:RB2601"; }),
       "futures_source_owner_identity_mismatch", 6},
      {"snapshot below the stored revision", with(4, same), "already_seen", 6},
      {"re-send that drops the update's minute",
       with(6, [](FuturesViewIdentity&, FuturesSourceUpdate& u) { u.minute.minute_revision = 2; }),
       "futures_source_revision_conflict", 6},
      {"snapshot with a lower minute revision",
       with(7, [](FuturesViewIdentity&, FuturesSourceUpdate& u) { u.minute.minute_revision = 1; }),
       "futures_source_minute_revision_regression", 6},
      {"native daily revision below the stored one",
       with(7, [](FuturesViewIdentity&, FuturesSourceUpdate& u) {
         // Equal to the minute revision that the earlier update stored, which leaves the daily
         // bar, 2 against the stored 3, as the only thing wrong.
         u.minute.minute_revision = 2;
         u.native_daily = native_daily(2);
       }),
       "futures_source_daily_revision_regression", 6},
      {"same native daily revision, other bar",
       with(7, [](FuturesViewIdentity&, FuturesSourceUpdate& u) {
         // The daily revision stays at 3, as stored, and only the volume differs, so this is a
         // conflict and not a regression.
         u.minute.minute_revision = 2;
         u.native_daily->bar.volume = 11;
       }),
       "futures_source_daily_revision_conflict", 6},
      {"newer snapshot under another catalog revision",
       with(7, [](FuturesViewIdentity& id, FuturesSourceUpdate& u) {
         // A changed catalog revision does not make another source day. This snapshot replaces the
         // minutes, so minute 4 from the update is gone and the next row's three minutes repeat
         // the stored ones exactly.
         id.catalog_revision = "catalog-2";
         u.minute.minute_revision = 2;
       }),
       "applied", 7},
      {"exact re-send", with(7, [](FuturesViewIdentity& id, FuturesSourceUpdate& u) {
         id.catalog_revision = "catalog-2";
         u.minute.minute_revision = 2;
       }),
       "applied", 7},
      {"re-send with one volume changed",
       with(7, [](FuturesViewIdentity&, FuturesSourceUpdate& u) {
         // Revision and minute count both match what is stored. Only comparing the bars can catch
         // the volume of 2 against the stored 1.
         u.minute.minute_revision = 2;
         u.minute.minutes[1].volume = 2;
       }),
       "futures_source_revision_conflict", 7},
      {"later day at a lower revision",
       with(1, [](FuturesViewIdentity& id, FuturesSourceUpdate& u) {
         // A later day replaces the session outright, which is why revision 1 is accepted over 7.
         // The daily bar, the minutes and the observed bound belong to the earlier day and are
         // taken out.
         id.trading_day = "2025-11-05";
         u.native_daily.reset();
         u.minute.minutes.clear();
         u.minute.observed_through.reset();
       }),
       "applied", 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(outcome(s.run()), s.outcome) << s.name;
    // The stored revision is read after each row, so a refused or already seen request that
    // changed it would show up here.
    Result<SourceSessionState> stored = lookup_source_snapshot("chart-1");
    ASSERT_TRUE(stored) << s.name;
    EXPECT_EQ(stored->identity.symbol_revision, s.stored_revision) << s.name;
  }
  EXPECT_EQ(lookup_source_snapshot("chart-1")->identity.trading_day, "2025-11-05");
}

TEST_F(SourceSessionStoreTest, AppliedAnswerAndCatalogTakeover) {
  Result<JsonValue> first = snapshot("chart-1", 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(member(first, "owner").as_string(), "chart-1");
  EXPECT_EQ(member(first, "minute_revision").as_u64(), 1u);
  EXPECT_FALSE(member(first, "recovery_needed").as_bool());
  EXPECT_FALSE(member(first, "quote_recovery_needed").as_bool());
  EXPECT_EQ(member(first, "identity"), write_futures_view_identity(rb_identity(5)));

  // Only the catalog and symbol revisions change. The minutes and the daily bar repeat at equal
  // revisions, which is allowed, and the answer must show the new catalog.
  FuturesViewIdentity id = rb_identity(6);
  id.catalog_revision = "catalog-2";
  Result<JsonValue> second = apply_source_session("chart-1", id, base_snapshot(), std::nullopt);
  ASSERT_EQ(outcome(second), "applied");
  EXPECT_EQ(member(second, "identity").as_object().at("catalog_revision").as_string(), "catalog-2");
}

TEST_F(SourceSessionStoreTest, RecoverySnapshotKeepsTheStoredMinutes) {
  ASSERT_EQ(outcome(snapshot("chart-1", 5)), "applied");
  // Sends one minute where three are stored, at the same symbol revision 5. Were it not flagged
  // for recovery, this would be refused as a revision conflict.
  FuturesSourceUpdate u = full_snapshot({source_minute(end_at(0), 0)}, 1);
  u.minute.recovery_needed = true;
  u.native_daily = native_daily(9);  // changed stays false: the stored bar is kept
  Result<JsonValue> got = apply_source_session("chart-1", rb_identity(5), u, std::nullopt);
  ASSERT_EQ(outcome(got), "applied") << "the re-send check is skipped";
  EXPECT_TRUE(member(got, "recovery_needed").as_bool());
  Result<SourceSessionState> stored = lookup_source_snapshot("chart-1");
  ASSERT_TRUE(stored);
  // The stored minutes survive whole, now marked as needing recovery, and the daily bar stays at
  // revision 3 although the snapshot carried a 9.
  EXPECT_EQ(stored->minute.minutes.size(), 3u);
  EXPECT_TRUE(stored->minute.recovery_needed);
  EXPECT_EQ(stored->native_daily->revision, 3u);
}

// A same-day snapshot keeps its own five-minute stream only when it clearly
// advances the stored one; otherwise the stored stream is kept for recovery.
TEST_F(SourceSessionStoreTest, SnapshotCarriesTheStoredFiveMinuteStreamOver) {
  // Ends of two different five-minute buckets, so the bar end found in the store tells which
  // stream was kept.
  const std::int64_t five = *session_bucket_end(rb_session(), end_at(0), 5);
  const std::int64_t ten = *session_bucket_end(rb_session(), end_at(5), 5);
  // Gives the snapshot a five-minute stream with a single bar, so revision and bar end can be
  // varied independently of the one-minute data.
  const auto with_five = [&](std::uint64_t revision, std::int64_t bar_end) {
    FuturesSourceUpdate u = base_snapshot();
    FuturesMinuteUpdate f;
    f.minute_revision = revision;
    f.replace_minutes = true;
    f.observed_through = bar_end;
    f.minutes = {source_minute(bar_end)};
    u.native_five = f;
    u.native_five_source_contract = "tdx-exhq-category0-sparse-v1";
    return u;
  };
  struct Case {
    const char* name;
    FuturesSourceUpdate data;
    std::int64_t kept_bar_end;
    bool recovery_needed;
  };
  // The stored stream has revision 4 and a bar at five. For "same revision, same bars" the bar end
  // cannot show which stream won, so the recovery flag does: a stored stream carried over is
  // always marked for recovery.
  const Case cases[] = {
      {"no five-minute data", base_snapshot(), five, true},
      {"higher revision", with_five(5, ten), ten, false},
      {"same revision, same bars", with_five(4, five), five, false},
      {"same revision, other bars", with_five(4, ten), five, true},
      {"lower revision", with_five(3, ten), five, true},
  };
  for (const Case& c : cases) {
    // Each case must meet the same stored stream at revision 4, not the result of the case before.
    reset_source_session_store_for_testing();
    ASSERT_EQ(outcome(snapshot("chart-1", 5, with_five(4, five))), "applied") << c.name;
    ASSERT_EQ(outcome(snapshot("chart-1", 6, c.data)), "applied") << c.name;
    Result<SourceSessionState> stored = lookup_source_snapshot("chart-1");
    ASSERT_TRUE(stored && stored->native_five) << c.name;
    EXPECT_EQ(stored->native_five->minutes.begin()->first, c.kept_bar_end) << c.name;
    EXPECT_EQ(stored->native_five->recovery_needed, c.recovery_needed) << c.name;
  }
}

TEST_F(SourceSessionStoreTest, NoTradeBoundAgainstTheStoredTradedMinute) {
  // Stored: minute 0 quiet, minute 1 traded (volume 1), minute 3 quiet.
  struct Case {
    const char* name;
    std::int64_t no_trade_through;
    const char* outcome;
  };
  // The stored trade sits at minute 1. Bounds at 1 and 3 reach it and conflict; one second before
  // it passes the comparison with the stored minutes and is then refused by the snapshot's own
  // checks.
  const Case cases[] = {
      {"bound at the traded minute", end_at(1), "futures_source_no_trade_conflict"},
      {"bound after it", end_at(3), "futures_source_no_trade_conflict"},
      {"one second before it (then not a minute end)", end_at(1) - 1, "futures_source_coverage_invalid"},
      {"the quiet minute before it", end_at(0), "applied"},
  };
  for (const Case& c : cases) {
    reset_source_session_store_for_testing();
    ASSERT_EQ(outcome(snapshot("chart-1", 5)), "applied");
    // The new snapshot leaves out minute 1 and trades only at minute 4, beyond each bound, so a
    // conflict can come only from the stored minutes.
    FuturesSourceUpdate u = full_snapshot({source_minute(end_at(0), 0), source_minute(end_at(4), 1)}, 2);
    u.minute.no_trade_through = c.no_trade_through;
    EXPECT_EQ(outcome(apply_source_session("chart-1", rb_identity(6), u, std::nullopt)), c.outcome) << c.name;
  }
  // An update is checked the same way before it is merged.
  reset_source_session_store_for_testing();
  ASSERT_EQ(outcome(snapshot("chart-1", 5)), "applied");
  // The update brings no minutes of its own, only a bound that reaches the stored trade.
  FuturesSourceUpdate u = full_snapshot({}, 2);
  u.minute.replace_minutes = false;
  u.minute.observed_through = end_at(3);
  u.minute.no_trade_through = end_at(1);
  EXPECT_EQ(outcome(apply_source_session("chart-1", rb_identity(6), u, 5)), "futures_source_no_trade_conflict");
  // The refused update must leave the session at revision 5.
  EXPECT_EQ(lookup_source_snapshot("chart-1")->identity.symbol_revision, 5u);
}

TEST_F(SourceSessionStoreTest, ViewReleaseAndValidate) {
  EXPECT_EQ(outcome(view_source_session("chart-1")), "futures_source_snapshot_required");
  FuturesSourceUpdate unobserved = base_snapshot();
  // Without an observed bound the view answers null, even though three minutes are stored.
  unobserved.minute.observed_through.reset();
  ASSERT_EQ(outcome(snapshot("chart-1", 5, unobserved)), "applied");
  EXPECT_TRUE(member(view_source_session("chart-1"), "last_source_bar_end").is_null());

  FuturesSourceUpdate between = base_snapshot();  // minutes at 0, 1 and 3
  // The bound falls in the gap at minute 2, so the latest bar at or before it is minute 1, not
  // minute 3.
  between.minute.observed_through = end_at(2);
  ASSERT_EQ(outcome(snapshot("chart-1", 6, between)), "applied");
  Result<JsonValue> view = view_source_session("chart-1");
  ASSERT_TRUE(view);
  EXPECT_EQ(static_cast<std::int64_t>(member(view, "last_source_bar_end").as_u64()), end_at(1));

  // Validation answers what a first apply stores, and stores nothing.
  FuturesSourceSnapshot snap{rb_identity(6), between};
  Result<JsonValue> validated = validate_source_session_snapshot(snap);
  ASSERT_TRUE(validated);
  JsonValue stored = *view;
  // The view adds this member on top of the stored state and validation does not, so it is removed
  // before the two are compared.
  stored.as_object().erase("last_source_bar_end");
  EXPECT_EQ(*validated, stored);
  // Minutes that are meant to be merged cannot form a first snapshot, so validation refuses them.
  snap.data.minute.replace_minutes = false;
  EXPECT_EQ(outcome(validate_source_session_snapshot(snap)), "futures_source_snapshot_invalid");
  EXPECT_EQ(outcome(view_source_session("other")), "futures_source_snapshot_required");

  EXPECT_TRUE(member(release_source_session("chart-1"), "released").as_bool());
  // Releasing again is not an error; it answers false, just as for an owner that was never stored.
  EXPECT_FALSE(member(release_source_session("chart-1"), "released").as_bool());
  EXPECT_FALSE(member(release_source_session("never-stored"), "released").as_bool());
}

TEST_F(SourceSessionStoreTest, FailedHolderLeavesTheStoreUnavailable) {
  ASSERT_EQ(outcome(snapshot("chart-1")), "applied");
  // The exception must reach the test and also leave the store closed, even though the stored
  // session itself was not touched.
  EXPECT_THROW(hold_source_session_lock_for_testing([] { throw std::runtime_error("half-way"); }),
               std::runtime_error);
  constexpr const char* kUnavailable = "futures_source_store_unavailable";
  EXPECT_EQ(outcome(snapshot("chart-1", 6)), kUnavailable);
  EXPECT_EQ(outcome(update("chart-1", 6, 5)), kUnavailable);
  EXPECT_EQ(outcome(view_source_session("chart-1")), kUnavailable);
  EXPECT_EQ(outcome(release_source_session("chart-1")), kUnavailable);
  EXPECT_EQ(lookup_source_snapshot("chart-1").error().code, kUnavailable);
  EXPECT_EQ(outcome(snapshot("")), "futures_source_owner_invalid") << "the owner is checked first";
  EXPECT_TRUE(validate_source_session_snapshot({rb_identity(), base_snapshot()})) << "validation takes no lock";
}

}  // namespace
}  // namespace cme
