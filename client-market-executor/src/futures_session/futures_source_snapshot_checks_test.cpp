/*
 * Tests the source checks by making small changes to valid data and comparing the resulting code.
 * The two tables at the start go through validate_futures_source_snapshot; most later tests take
 * the state from stored_state, derive an update with merge and fold it in with
 * apply_source_update. Where a refusal must change nothing, the state is written to JSON before
 * and after and the two values are compared. The last test calls the small helpers directly.
 * Minutes are named by index through end_at, counted from 0.
 */
#include "futures_session/futures_source_snapshot_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "futures_session/futures_source_test_fixture.hpp"
#include "json_value.hpp"

namespace cme {
namespace {

using namespace cme::testing;

// Repeats the limit of the code under test, which is out of reach in its unnamed namespace. Adding
// 1 gives 2^53, which a double still holds exactly, so the case just above the limit is a real
// one.
constexpr double kMaxWhole = 9'007'199'254'740'991.0;

// Reduces a result to one string, so that success and each refusal fit the same table column.
std::string code_of(const Result<SourceSessionState>& r) { return r ? "ok" : r.error().code; }
std::string code_of(const Result<void>& r) { return r ? "ok" : r.error().code; }

// One row: change edits a valid identity and update in place, and code is the expected refusal, or
// "ok". The name is printed when a row fails.
struct SnapshotCase {
  const char* name;
  std::function<void(FuturesViewIdentity&, FuturesSourceUpdate&)> change;
  const char* code;
};

TEST(FuturesSourceSnapshotChecks, SnapshotTable) {
  // Both HK values are fetched once and captured by reference in the rows below, so they must
  // outlive the table.
  const RuleIdentity hk = embedded_hk_rule_identity();
  const std::string hk_contract = futures_source_profile("future:HKEX:HSI0")->minute_source_contract;
  using Id = FuturesViewIdentity;
  using Up = FuturesSourceUpdate;
  const SnapshotCase cases[] = {
      {"a plain snapshot", [](Id&, Up&) {}, "ok"},
      {"merge instead of replacement, before the rules are read",
       [](Id& id, Up& u) {
         // Two faults at once fix the order of the checks: the replacement test must answer before
         // the unknown rules digest is looked up.
         u.minute.replace_minutes = false;
         id.rules.rules_sha256 = "x";
       },
       "futures_source_snapshot_invalid"},
      {"quote unchanged", [](Id&, Up& u) { u.quote_changed = false; }, "futures_source_snapshot_invalid"},
      {"unknown rules", [](Id& id, Up&) { id.rules.rules_sha256 = std::string(64, '0'); },
       "futures_source_rules_invalid"},
      {"HK pair for a mainland canonical", [&](Id& id, Up&) { id.rules = hk; }, "futures_source_identity_invalid"},
      {"HSI0 under the mainland pair",
       [&](Id& id, Up&) {
         // The source contract is switched along with the canonical, so the mainland rule pair is
         // the only thing left to refuse.
         id.canonical = "future:HKEX:HSI0";
         id.source_contract = hk_contract;
       },
       "futures_source_identity_invalid"},
      {"HSI0 under its own rules",
       [&](Id& id, Up& u) {
         id.canonical = "future:HKEX:HSI0";
         id.source_contract = hk_contract;
         id.rules = hk;
         // The base minutes and observation are removed, so no time has to match a minute end of
         // the HK session; the row tests identity alone.
         u.minute.minutes.clear();
         u.minute.observed_through.reset();
       },
       "ok"},
      {"symbol revision 0", [](Id& id, Up&) { id.symbol_revision = 0; }, "futures_source_identity_invalid"},
      {"other source contract", [](Id& id, Up&) { id.source_contract = "tdx-exhq-category0-sparse-v1"; },
       "futures_source_identity_invalid"},
      {"day not zero-padded", [](Id& id, Up&) { id.trading_day = "2025-11-4"; }, "futures_source_session_invalid"},
      {"empty delivery", [](Id&, Up& u) { u.delivery.clear(); }, "futures_source_coverage_invalid"},
      {"delivery with a trailing blank", [](Id&, Up& u) { u.delivery = "source_session_v2 "; },
       "futures_source_coverage_invalid"},
      {"snapshot revision 0",
       [](Id&, Up& u) {
         // The sample time is supplied too, because a revision without one would be refused by the
         // pairing rule and hide the range rule.
         u.minute.snapshot_revision = 0;
         u.minute.snapshot_sample_started_at_ns = "1";
       },
       "futures_source_coverage_invalid"},
      {"snapshot revision above the minute revision",
       [](Id&, Up& u) {
         // The base update has minute revision 1, so 2 is the first snapshot revision out of
         // range.
         u.minute.snapshot_revision = 2;
         u.minute.snapshot_sample_started_at_ns = "1";
       },
       "futures_source_coverage_invalid"},
      {"snapshot revision without its sample time", [](Id&, Up& u) { u.minute.snapshot_revision = 1; },
       "futures_source_coverage_invalid"},
      {"snapshot sample time zero",
       [](Id&, Up& u) {
         u.minute.snapshot_revision = 1;
         // The plus sign is legal and the text reads as 0, so the refusal comes from the rule
         // against zero and not from the parser.
         u.minute.snapshot_sample_started_at_ns = "+0";
       },
       "futures_source_coverage_invalid"},
      {"observed through a time that is no minute end", [](Id&, Up& u) { *u.minute.observed_through -= 1; },
       "futures_source_coverage_invalid"},
      {"last source bar after the observation",
       [](Id&, Up& u) { u.minute.last_source_bar_end = end_at(3); }, "futures_source_coverage_invalid"},
      {"completed past the observation", [](Id&, Up& u) { u.minute.completed_through = end_at(3); },
       "futures_source_coverage_invalid"},
      {"no trade without observation",
       [](Id&, Up& u) {
         // Minute 0 has volume 3 and would also break the no-trade rule, but coverage is checked
         // before the minutes and decides the code.
         u.minute.observed_through.reset();
         u.minute.no_trade_through = end_at(0);
       },
       "futures_source_coverage_invalid"},
      {"session end not the last minute end", [](Id&, Up& u) { u.minute.session_end = end_at(3); },
       "futures_source_coverage_invalid"},
      {"session end the last minute end", [](Id&, Up& u) { u.minute.session_end = last_end(); }, "ok"},
      {"observation on a closed day",
       [](Id& id, Up& u) {
         // This day has no minute ends. The minutes are cleared so that the observation alone
         // causes the refusal; two minutes against an empty session would give the same code.
         id.trading_day = "2025-11-08";
         u.minute.minutes.clear();
       },
       "futures_source_coverage_invalid"},
      {"only a revision on a closed day",
       [](Id& id, Up& u) {
         id.trading_day = "2025-11-08";
         u.minute.minutes.clear();
         // Without minutes and bounds nothing is left to match against the empty session, so the
         // snapshot is accepted.
         u.minute.observed_through.reset();
       },
       "ok"},
      {"minutes out of order", [](Id&, Up& u) { std::swap(u.minute.minutes[0], u.minute.minutes[1]); },
       "futures_source_minute_invalid"},
      {"minute outside the session", [](Id&, Up& u) { u.minute.minutes[0].bar_end -= 60 * 60 * 12; },
       "futures_source_minute_invalid"},
      {"volume 2.5", [](Id&, Up& u) { u.minute.minutes[0].volume = 2.5; }, "futures_source_minute_invalid"},
      {"volume 2^53", [](Id&, Up& u) { u.minute.minutes[0].volume = kMaxWhole + 1; },
       "futures_source_minute_invalid"},
      {"volume 2^53 - 1", [](Id&, Up& u) { u.minute.minutes[0].volume = kMaxWhole; }, "ok"},
      {"open interest minus zero", [](Id&, Up& u) { u.minute.minutes[0].open_interest = -0.0; }, "ok"},
      {"negative open interest", [](Id&, Up& u) { u.minute.minutes[0].open_interest = -1; },
       "futures_source_minute_invalid"},
      {"high below close", [](Id&, Up& u) { u.minute.minutes[0].high = 99; }, "futures_source_minute_invalid"},
      {"traded minute at the no-trade bound", [](Id&, Up& u) { u.minute.no_trade_through = end_at(0); },
       "futures_source_minute_invalid"},
      {"quiet minute at the no-trade bound",
       [](Id&, Up& u) {
         // With its volume at 0 the same minute may end exactly on the inclusive bound; the row
         // before differs only in the volume of 3.
         u.minute.minutes[0].volume = 0;
         u.minute.no_trade_through = end_at(0);
       },
       "ok"},
  };
  for (const SnapshotCase& c : cases) {
    // Identity and update are built anew for each row, so a change cannot leak into the next one.
    FuturesViewIdentity id = rb_identity();
    // Minute 0 trades 3 and is the one most rows edit; the second minute is there for the ordering
    // case.
    FuturesSourceUpdate u = full_snapshot({source_minute(end_at(0), 3), source_minute(end_at(1))});
    c.change(id, u);
    EXPECT_EQ(code_of(validate_futures_source_snapshot(id, u)), c.code) << c.name;
  }
}

TEST(FuturesSourceSnapshotChecks, NativeDailyTable) {
  // Bar ends are in seconds and sample times in nanoseconds, hence the factor. The rows place
  // samples exactly at, just before and one second before this moment.
  const std::int64_t close_ns = last_end() * 1'000'000'000LL;
  // Each row edits a valid daily bar that is still open and was sampled before the close.
  struct Case {
    const char* name;
    std::function<void(FuturesNativeDaily&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"well formed", [](FuturesNativeDaily&) {}, "ok"},
      {"sample time with one plus sign",
       [&](FuturesNativeDaily& d) { d.sample_started_at_ns = "+" + std::to_string(close_ns - 1); }, "ok"},
      {"sample time only a plus sign", [](FuturesNativeDaily& d) { d.sample_started_at_ns = "+"; },
       "futures_source_native_daily_invalid"},
      {"sample time negative", [](FuturesNativeDaily& d) { d.sample_started_at_ns = "-5"; },
       "futures_source_native_daily_invalid"},
      {"sample time empty", [](FuturesNativeDaily& d) { d.sample_started_at_ns.clear(); },
       "futures_source_native_daily_invalid"},
      {"sample time zero", [](FuturesNativeDaily& d) { d.sample_started_at_ns = "0"; },
       "futures_source_native_daily_invalid"},
      {"sample time past 64 bits", [](FuturesNativeDaily& d) { d.sample_started_at_ns = "18446744073709551616"; },
       "futures_source_native_daily_invalid"},
      {"revision zero", [](FuturesNativeDaily& d) { d.revision = 0; }, "futures_source_native_daily_invalid"},
      {"sampled at the close and completed",
       [&](FuturesNativeDaily& d) {
         // At exactly the close the sample second equals the last minute end, so the bar counts as
         // final and has to be marked completed. The next row leaves the mark off and is refused.
         d.sample_started_at_ns = std::to_string(close_ns);
         d.completed = true;
       },
       "ok"},
      {"sampled at the close but open",
       [&](FuturesNativeDaily& d) { d.sample_started_at_ns = std::to_string(close_ns); },
       "futures_source_native_daily_invalid"},
      {"sampled a second early but completed",
       [&](FuturesNativeDaily& d) {
         // One second early gives a sample second of last_end() - 1, which makes the completed
         // mark wrong. The plus-sign row above uses close_ns - 1, which is cut to the same second
         // and passes with an open bar.
         d.sample_started_at_ns = std::to_string(close_ns - 1'000'000'000LL);
         d.completed = true;
       },
       "futures_source_native_daily_invalid"},
      {"upper-case record digest", [](FuturesNativeDaily& d) { d.source_record_sha256 = std::string(64, 'A'); },
       "futures_source_native_daily_invalid"},
      {"bar not at the close", [](FuturesNativeDaily& d) { d.bar.bar_end = end_at(0); },
       "futures_source_native_daily_invalid"},
      {"minute contract for the daily bar",
       [](FuturesNativeDaily& d) { d.source_contract = futures_source_profile(kRb)->minute_source_contract; },
       "futures_source_native_daily_invalid"},
      {"fractional volume", [](FuturesNativeDaily& d) { d.bar.volume = 0.5; },
       "futures_source_native_daily_invalid"},
  };
  for (const Case& c : cases) {
    FuturesSourceUpdate u = full_snapshot();
    u.native_daily = native_daily();
    // The flag only decides whether the bar is stored; the check itself runs because a bar is
    // present.
    u.native_daily_changed = true;
    c.change(*u.native_daily);
    EXPECT_EQ(code_of(validate_futures_source_snapshot(rb_identity(), u)), c.code) << c.name;
  }
}

// A stored state of three minutes (the middle one traded), fully recovered.
SourceSessionState stored_state() {
  // Volumes 0, 2 and 0 put the only trade at index 1, so a no-trade bound at index 0 agrees with
  // the stored minutes and one at index 1 or later does not.
  FuturesSourceUpdate u = full_snapshot({source_minute(end_at(0), 0), source_minute(end_at(1), 2),
                                         source_minute(end_at(2), 0)});
  // Revision 3 differs from the revisions 4 and 7 used in later updates, so a test can tell which
  // bar survived.
  u.native_daily = native_daily(3);
  u.native_daily_changed = true;
  return *validate_futures_source_snapshot(rb_identity(), u);
}

// Turns a full snapshot into a merge that leaves the stored quote alone.
// validate_futures_source_snapshot would refuse such an update, so it goes to apply_source_update
// on an existing state. The default revision 2 follows the stored revision 1.
FuturesSourceUpdate merge(std::vector<FuturesMinute> minutes, std::uint64_t minute_revision = 2) {
  FuturesSourceUpdate u = full_snapshot(std::move(minutes), minute_revision);
  u.minute.replace_minutes = false;
  u.quote_changed = false;
  u.quote.reset();
  return u;
}

TEST(FuturesSourceSnapshotChecks, NoTradeBoundRefusesAMergeButNotAReplacement) {
  // bound is an index into the session's minutes, turned into a time by end_at. A merge conflicts
  // from index 1 on, where the stored trade lies.
  struct Case {
    const char* name;
    bool replace;
    std::size_t bound;  // minute index of no_trade_through
    const char* code;
  };
  const Case cases[] = {
      {"merge, bound at the traded minute", false, 1, "futures_source_no_trade_conflict"},
      {"merge, bound after it", false, 3, "futures_source_no_trade_conflict"},
      {"merge, bound before it", false, 0, "ok"},
      {"replacement, bound after it", true, 3, "ok"},
  };
  for (const Case& c : cases) {
    SourceSessionState s = stored_state();
    const JsonValue before = write_source_session_state(s);
    // The new minute has volume 0, so it may lie at or before the bound; any refusal must come
    // from the stored trade at index 1.
    FuturesSourceUpdate u = merge({source_minute(end_at(3), 0)});
    u.minute.replace_minutes = c.replace;
    u.minute.no_trade_through = end_at(c.bound);
    EXPECT_EQ(code_of(apply_source_update(s, rb_identity(2), u)), c.code) << c.name;
    // The first letter is enough to tell "ok" from the refusal codes, which begin with "futures".
    if (*c.code != 'o') {
      EXPECT_EQ(write_source_session_state(s), before) << c.name << ": state changed";
    }
  }
}

TEST(FuturesSourceSnapshotChecks, RefusedUpdateLeavesTheStateAsItWas) {
  SourceSessionState s = stored_state();
  const JsonValue before = write_source_session_state(s);
  // The first minute is valid and the second has a volume of 2.5. Nothing of the update may be
  // kept, not even the good minute.
  FuturesSourceUpdate u = merge({source_minute(end_at(3), 1), source_minute(end_at(4), 2.5)});
  u.quote_changed = true;
  u.quote_source = JsonValue("tdx");
  // This bar passes its own check, which runs before the minutes are refused, so the comparison
  // below also shows that passing a check does not store anything yet.
  u.native_daily = native_daily(4);
  u.native_daily_changed = true;
  EXPECT_EQ(code_of(apply_source_update(s, rb_identity(2), u)), "futures_source_minute_invalid");
  EXPECT_EQ(write_source_session_state(s), before);
}

TEST(FuturesSourceSnapshotChecks, RecoveryUpdateOnAFilledStreamOnlyMarksIt) {
  SourceSessionState s = stored_state();
  // Revision 9 lies well above the stored 1, so a revision taken over by mistake would show up
  // below.
  FuturesSourceUpdate u = merge({source_minute(end_at(3), 1)}, 9);
  u.minute.recovery_needed = true;
  // The session end is one of the two stream fields that a skipped update may still write; the
  // sample time set next must not get through.
  u.minute.session_end = last_end();
  u.minute.source_sample_started_at_ns = "77";
  ASSERT_TRUE(apply_source_update(s, rb_identity(2), u));
  // Three minutes, revision 1 and the observation at index 2 are the values of stored_state, so
  // the merged minute and its bounds were left out.
  EXPECT_EQ(s.minute.minutes.size(), 3u);
  EXPECT_EQ(s.minute.minute_revision, 1u);
  EXPECT_EQ(s.minute.observed_through, end_at(2));
  EXPECT_FALSE(s.minute.source_sample_started_at_ns);
  EXPECT_EQ(s.minute.session_end, last_end());
  EXPECT_TRUE(s.minute.recovery_needed);
  // Skipping concerns the minute stream alone; the identity of the update is stored all the same.
  EXPECT_EQ(s.identity.symbol_revision, 2u);
}

TEST(FuturesSourceSnapshotChecks, FiveMinuteStreamFailuresOnlyMarkItForRecovery) {
  // Index 0 falls in the first five-minute bucket and index 5, the sixth minute, in the second, so
  // these are the ends of two neighbouring buckets.
  const std::int64_t five = *session_bucket_end(rb_session(), end_at(0), 5);
  const std::int64_t ten = *session_bucket_end(rb_session(), end_at(5), 5);
  FuturesMinuteUpdate stream;
  // Revision 4 leaves room for a lower one, 3, and a higher one, 5, in the table below.
  stream.minute_revision = 4;
  stream.replace_minutes = true;
  stream.observed_through = five;
  stream.minutes = {source_minute(five)};

  SourceSessionState s = stored_state();
  FuturesSourceUpdate other_contract = merge({});
  other_contract.native_five = stream;
  // Only the contract name is wrong here. With no stream stored there is nothing to mark, so none
  // may appear.
  other_contract.native_five_source_contract = "tdx-exhq-category8-sparse-v1";
  ASSERT_TRUE(apply_source_update(s, rb_identity(2), other_contract));
  EXPECT_FALSE(s.native_five) << "ignored while no stream exists";

  // The same data under the accepted contract creates the stream. Its success clears the recovery
  // mark that a new stream starts with.
  FuturesSourceUpdate first = merge({});
  first.native_five = stream;
  first.native_five_source_contract = std::string(kNativeFiveSourceContract);
  ASSERT_TRUE(apply_source_update(s, rb_identity(3), first));
  ASSERT_TRUE(s.native_five);
  EXPECT_FALSE(s.native_five->recovery_needed);
  EXPECT_EQ(s.native_five->minutes.size(), 1u);

  // change edits an update that repeats the stored stream, and recovery_after is the expected mark
  // on the five-minute stream.
  struct Case {
    const char* name;
    std::function<void(FuturesSourceUpdate&)> change;
    bool recovery_after;
  };
  const Case cases[] = {
      {"lower revision", [](FuturesSourceUpdate& u) { u.native_five->minute_revision = 3; }, true},
      {"same revision, other bar", [](FuturesSourceUpdate& u) { u.native_five->minutes[0].volume = 9; }, true},
      {"same revision, repeated bar", [](FuturesSourceUpdate&) {}, false},
      {"bar that ends no five-minute bucket",
       [&](FuturesSourceUpdate& u) {
         // A higher revision gets past the revision test, so the refusal comes from the bar: index
         // 1 is a minute end but does not close a five-minute bucket.
         u.native_five->minute_revision = 5;
         u.native_five->minutes = {source_minute(end_at(1))};
       },
       true},
      {"next bucket", [&](FuturesSourceUpdate& u) {
         u.native_five->minute_revision = 5;
         // A merge with revision 5 adds the second bucket. The observation has to move along,
         // since the base update observes only the first.
         u.native_five->replace_minutes = false;
         u.native_five->observed_through = ten;
         u.native_five->minutes = {source_minute(ten)};
       },
       false},
      {"other contract",
       [](FuturesSourceUpdate& u) { u.native_five_source_contract = "tdx-exhq-category8-sparse-v1"; }, true},
  };
  for (const Case& c : cases) {
    // Each row works on a copy, so every one starts from revision 4 with one bar and a clear mark.
    SourceSessionState copy = s;
    FuturesSourceUpdate u = merge({});
    u.native_five = stream;
    u.native_five_source_contract = std::string(kNativeFiveSourceContract);
    c.change(u);
    // The whole update must succeed even when the five-minute part is refused, as that failure
    // shows only in the mark.
    ASSERT_TRUE(apply_source_update(copy, rb_identity(4), u)) << c.name;
    EXPECT_EQ(copy.native_five->recovery_needed, c.recovery_after) << c.name;
  }
}

TEST(FuturesSourceSnapshotChecks, NativeDailyReplacementFollowsTheChangeAndRecoveryFlags) {
  // changed and recovery are the flags of the update, and stored_before tells whether a daily bar
  // exists beforehand.
  struct Case {
    bool changed, recovery;
    bool stored_before;
    std::optional<std::uint64_t> revision_after;  // none: no bar
  };
  // Revision 3 means the stored bar stayed and 7 that the new one was taken. With both flags set
  // the outcome depends on the stored bar: it is kept if there is one, otherwise the new bar fills
  // the gap.
  const Case cases[] = {
      {false, false, true, 3}, {true, false, true, 7}, {true, true, true, 3},
      {true, true, false, 7},  {true, false, false, 7},
  };
  for (const Case& c : cases) {
    SourceSessionState s = stored_state();
    if (!c.stored_before) s.native_daily.reset();
    FuturesSourceUpdate u = merge({});
    u.native_daily = native_daily(7);
    u.native_daily_changed = c.changed;
    u.native_daily_recovery_needed = c.recovery;
    ASSERT_TRUE(apply_source_update(s, rb_identity(2), u));
    const std::optional<std::uint64_t> got =
        s.native_daily ? std::optional<std::uint64_t>(s.native_daily->revision) : std::nullopt;
    EXPECT_EQ(got, c.revision_after) << c.changed << c.recovery << c.stored_before;
    // The recovery flag is copied from the update in every row, whether or not the bar was
    // replaced.
    EXPECT_EQ(s.native_daily_recovery_needed, c.recovery);
  }
  SourceSessionState s = stored_state();
  FuturesSourceUpdate removal = merge({});
  // The flag is set without a bar, which means removal; the stored revision 3 must be gone
  // afterwards.
  removal.native_daily_changed = true;
  ASSERT_TRUE(apply_source_update(s, rb_identity(2), removal));
  EXPECT_FALSE(s.native_daily);
}

TEST(FuturesSourceSnapshotChecks, StoredMinuteQuestions) {
  std::map<std::int64_t, FuturesMinute> stored;
  EXPECT_FALSE(minute_update_conflicts({}, stored));
  // A minute that is not stored counts as a conflict, even against an empty map.
  EXPECT_TRUE(minute_update_conflicts({source_minute(60)}, stored));
  stored.emplace(60, source_minute(60, 0));
  stored.emplace(120, source_minute(120, 4));
  // Minute 60 is stored but missing from the update, which is no conflict.
  EXPECT_FALSE(minute_update_conflicts({source_minute(120, 4)}, stored));
  FuturesMinute without_oi = source_minute(120, 4);
  // A missing open interest is not equal to a present one, even with prices and volume the same.
  without_oi.open_interest.reset();
  EXPECT_TRUE(minute_update_conflicts({without_oi}, stored));
  // At 119 only the minute ending at 60 is in range, and its volume is 0. At 120 the traded minute
  // comes in, because the bound is inclusive.
  EXPECT_FALSE(has_trade_through(stored, 119));
  EXPECT_TRUE(has_trade_through(stored, 120));
  // The largest 64-bit value passes with a plus sign in front. Only one sign is removed, so in
  // "++1" the second is read as a digit and refused.
  EXPECT_EQ(read_unsigned_decimal("+18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(read_unsigned_decimal("++1"));
}

}  // namespace
}  // namespace cme
