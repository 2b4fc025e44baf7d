/*
 * Checks how a futures window is put together from planned history objects, live day snapshots and
 * an observed instant, by comparing members of the answer as JSON text. The fixture installs a web
 * authority root before each test and clears the store after it. A test that needs another root
 * resets the store, edits its own root and installs that, and the order matters because planning
 * and composing both read the installed root. The base window runs from ten minutes before the
 * 2025-11-03 close through the last minute of trading day 2025-11-04, so it crosses from history
 * into live data.
 */
#include "futures_window/futures_window.hpp"

#include <gtest/gtest.h>

#include "authority/web_root_test_fixture.hpp"
#include "derive/session/session_engine.hpp"
#include "executor_api/executor_api.hpp"
#include "futures_session/futures_source_test_fixture.hpp"
#include "history_requests.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using cme::testing::end_at;
using cme::testing::kWebRootClose;
using cme::testing::last_end;

class FuturesWindowTest : public ::testing::Test {
 protected:
  // The authority store outlives a single test, so the root is installed afresh here and removed
  // in TearDown. A test that wants a different root has to reset the store itself first, since
  // this one is already in place when its body starts.
  void SetUp() override { cme::testing::install_web_root_rb2510(); }
  void TearDown() override { reset_web_authority_store_for_testing(); }
  // The upper bound lies one second past the last minute end of 2025-11-04, so the bar stamped
  // exactly last_end() still falls inside the window.
  static FuturesReadContext context() { return cme::testing::web_root_context(kWebRootClose - 600, last_end() + 1); }
  // Plans against whatever root is installed at the time of the call, so it must run while the
  // matching root is in the store. It uses EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value; a failed plan is recorded and the test goes on with no objects.
  static std::vector<DecodedHistoryObject> objects() {
    auto plan = plan_web_history(context());
    EXPECT_TRUE(plan) << plan.error().code;
    return plan ? cme::testing::web_root_objects(*plan) : std::vector<DecodedHistoryObject>{};
  }
  // The live day 2025-11-04 with its minutes through the i-th minute end.
  static FuturesSourceSnapshot live_day(std::size_t through) {
    // `through` is an inclusive zero-based index: live_day(3) carries four minutes, and
    // live_day(100) carries 101. Passing the index of the last minute end gives the whole day.
    std::vector<FuturesMinute> minutes;
    for (std::size_t i = 0; i <= through; ++i) minutes.push_back(cme::testing::source_minute(end_at(i), 2, 3100));
    return FuturesSourceSnapshot{cme::testing::rb_identity(), cme::testing::full_snapshot(std::move(minutes))};
  }
  // Turns seconds into nanoseconds by appending nine zeros as text. The instant equals the last
  // minute end itself, so by then the whole of 2025-11-04 has ended and any minute missing from a
  // snapshot counts as lag.
  static std::string as_of() { return std::to_string(last_end()) + "000000000"; }
};

// Returns the member as written JSON, so a string keeps its quotes and expectations read
// R"("ok")". A missing member gives the bare word absent, which keeps it apart from a member that
// is present and null.
std::string fw_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = value_member(v, name);
  return m ? write_json(*m) : "absent";
}

// The reference points into the answer, so the answer must outlive it. Tests therefore keep the
// answer in a local variable and check that it succeeded before calling this.
const JsonValue& fw_composition(const JsonValue& answer) { return answer.as_object().at("ov_futures_composition"); }

// The plain case: the snapshot covers the whole live day, so nothing is pending and the last bar,
// the verified instant and the observed instant all coincide at last_end().
TEST_F(FuturesWindowTest, HistoryBarsThenLiveBarsComplete) {
  const std::size_t last = cme::testing::rb_session().minute_ends.size() - 1;
  auto answer = compose_futures_window(context(), objects(), {live_day(last)}, as_of());
  ASSERT_TRUE(answer) << answer.error().code;
  const auto& t = answer->as_object().at("t").as_array();
  // History from `from` (14:50 to 15:00 of 2025-11-03), then every live minute.
  ASSERT_EQ(t.size(), 11u + last + 1);
  EXPECT_EQ(write_json(t.front()), std::to_string(kWebRootClose - 600));
  EXPECT_EQ(write_json(t[10]), std::to_string(kWebRootClose));
  // Index 10 is the last history bar and index 11 the first live minute, so the two parts meet
  // without a repeated or missing bar.
  EXPECT_EQ(write_json(t[11]), std::to_string(end_at(0)));
  EXPECT_EQ(write_json(t.back()), std::to_string(last_end()));
  EXPECT_EQ(fw_member(*answer, "s"), R"("ok")");
  const JsonValue& c = fw_composition(*answer);
  EXPECT_EQ(fw_member(c, "coverage_state"), R"("complete")");
  EXPECT_EQ(fw_member(c, "schema"), R"("futures-window-composition-v2")");
  EXPECT_EQ(fw_member(c, "verified_through"), std::to_string(last_end()));
  EXPECT_EQ(fw_member(c, "pending_from"), "null");
  EXPECT_EQ(fw_member(c, "pending_to"), "null");
  EXPECT_EQ(fw_member(c, "last_bar_end"), std::to_string(last_end()));
  EXPECT_EQ(fw_member(c, "observed_as_of_ns"), "\"" + as_of() + "\"");
  // Only the live day gets an entry here; the history bars in the same window add none.
  ASSERT_EQ(c.as_object().at("sources").as_array().size(), 1u);
  const JsonValue& entry = c.as_object().at("sources").as_array()[0];
  EXPECT_EQ(fw_member(entry, "trading_day"), R"("2025-11-04")");
  EXPECT_EQ(fw_member(entry, "source_compatibility_edge"), R"("web-exhq-rb-1m")");
  EXPECT_EQ(fw_member(entry, "last_source_bar_end"), std::to_string(last_end()));
  const JsonValue& meta = answer->as_object().at("ov_futures_history");
  EXPECT_EQ(fw_member(meta, "web_authority_sha256"), "\"" + cme::testing::kWebRootSha + "\"");
  // The countback is a minimum and not a cap: this window asks for 10 bars yet keeps all 11
  // history bars from `from` onward plus every live minute.
  EXPECT_EQ(fw_member(meta, "request_countback"), "10");

  // The same through the entry, objects and snapshots as request text.
  FuturesWindowRequest request{context(), objects(), {live_day(last)}, as_of()};
  // The expected text is built from the direct call's answer, so this pins both the request round
  // trip through JSON and the exact bytes of the success envelope, including its key order.
  EXPECT_EQ(execute_request_json(write_json(write_request(request))),
            R"({"ok":true,"value":)" + write_json(*answer) + "}");
}

// A tail is pending either because the day has no snapshot at all or because its snapshot stops
// early. The window still succeeds in both cases and keeps the bars it has.
TEST_F(FuturesWindowTest, PendingTails) {
  // No snapshot for the first grid day: pending from its first session minute.
  auto none = compose_futures_window(context(), objects(), {}, as_of());
  ASSERT_TRUE(none) << none.error().code;
  EXPECT_EQ(fw_member(fw_composition(*none), "coverage_state"), R"("pending_tail")");
  EXPECT_EQ(fw_member(fw_composition(*none), "pending_from"), std::to_string(end_at(0)));
  EXPECT_EQ(fw_member(fw_composition(*none), "pending_trading_day"), R"("2025-11-04")");
  // The pending range ends at the request's own upper bound, last_end() + 1, and not at the last
  // minute end.
  EXPECT_EQ(fw_member(fw_composition(*none), "pending_to"), std::to_string(last_end() + 1));
  EXPECT_EQ(fw_member(none->as_object().at("ov_futures_history"), "window_source_exhausted"), "true");
  EXPECT_EQ(none->as_object().at("t").as_array().size(), 11u);
  // A source that lags (no snapshot revision): pending from the first minute
  // after what it observed; the day's own rows are kept.
  auto lag = compose_futures_window(context(), objects(), {live_day(100)}, as_of());
  ASSERT_TRUE(lag) << lag.error().code;
  EXPECT_EQ(fw_member(fw_composition(*lag), "coverage_state"), R"("pending_tail")");
  // live_day(100) holds indexes 0 to 100, so the first minute not covered is index 101, and 101
  // live bars follow the 11 from history.
  EXPECT_EQ(fw_member(fw_composition(*lag), "pending_from"), std::to_string(end_at(101)));
  EXPECT_EQ(fw_member(fw_composition(*lag), "verified_through"), std::to_string(end_at(100)));
  EXPECT_EQ(lag->as_object().at("t").as_array().size(), 11u + 101);
}

// A live day observed only through its 100th minute at the close: pending for
// lag, unless its state carries a snapshot revision and needs no recovery
// (the snapshot is then the source's whole day as far as it goes).
TEST_F(FuturesWindowTest, ALaggingSourceIsPendingUnlessItsSnapshotIsCurrent) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> snapshot_revision;
    bool recovery_needed;
    const char* coverage_state;
    std::string pending_from;
  };
  const Case cases[] = {
      {"no snapshot revision", std::nullopt, false, R"("pending_tail")", std::to_string(end_at(101))},
      {"snapshot revision", 1, false, R"("complete")", "null"},
      {"snapshot revision, recovery needed", 1, true, R"("pending_tail")", std::to_string(end_at(101))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FuturesSourceSnapshot lagging = live_day(100);
    lagging.data.minute.snapshot_revision = c.snapshot_revision;
    if (c.snapshot_revision) {
      // The sample start is set only together with a revision, and is placed at the end of the
      // last minute carried, so the snapshot claims nothing later than its own rows.
      lagging.data.minute.snapshot_sample_started_at_ns = std::to_string(end_at(100)) + "000000000";
    }
    lagging.data.minute.recovery_needed = c.recovery_needed;
    auto answer = compose_futures_window(context(), objects(), {lagging}, as_of());
    ASSERT_TRUE(answer) << answer.error().code;
    const JsonValue& comp = fw_composition(*answer);
    EXPECT_EQ(fw_member(comp, "coverage_state"), c.coverage_state);
    EXPECT_EQ(fw_member(comp, "pending_from"), c.pending_from);
    // The verified instant stays at the last minute carried in all three cases. A complete state
    // therefore does not imply that the window is verified up to the observed instant.
    EXPECT_EQ(fw_member(comp, "verified_through"), std::to_string(end_at(100)));
    EXPECT_EQ(answer->as_object().at("t").as_array().size(), 11u + 101);
  }
}

// A snapshot that fails its checks fails the window only when the day walk
// reaches its day: not when an earlier day has made the window pending.
TEST_F(FuturesWindowTest, ASnapshotsFailureWaitsUntilTheWalkReachesItsDay) {
  // The next trading day's night session (from 21:00) has begun by 21:30.
  auto next = resolve_trading_session(*load_default_session_engine(), cme::testing::kRb, "2025-11-05");
  ASSERT_TRUE(next);
  // Index 29 is the thirtieth minute end, 21:30 in the night session that opens trading day
  // 2025-11-05. At that instant 2025-11-04 has wholly ended and the next day has begun, so the
  // walk has a reason to go on to the second day.
  const std::int64_t observed = next->minute_ends.at(29);
  // The upper bound is moved to the end of 2025-11-05; with the usual bound the second day would
  // lie outside the requested range.
  const FuturesReadContext c = cme::testing::web_root_context(kWebRootClose - 600, next->minute_ends.back() + 1);
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  // The broken snapshot is relabelled to 2025-11-05 but keeps minutes built for the day before,
  // and it also has replace_minutes off. The test looks only at the error's prefix and day, so it
  // does not depend on which check refuses first.
  FuturesSourceSnapshot broken = live_day(3);
  broken.identity.trading_day = "2025-11-05";
  broken.data.minute.replace_minutes = false;
  const std::size_t last = cme::testing::rb_session().minute_ends.size() - 1;
  struct Case {
    const char* what;
    FuturesSourceSnapshot first_day;
    const char* outcome;  // the error's day, or the coverage state
  };
  const Case cases[] = {
      {"the first day lags: pending there", live_day(100), R"("pending_tail")"},
      {"the first day is complete: the walk reaches the broken day", live_day(last), ":2025-11-05"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto answer = compose_futures_window(c, cme::testing::web_root_objects(*plan), {k.first_day, broken},
                                         std::to_string(observed) + "000000000");
    // A leading colon marks an expected error suffix; any other outcome is the coverage state of a
    // successful answer.
    if (std::string_view(k.outcome).starts_with(":")) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().code.starts_with("futures_source_")) << answer.error().code;
      EXPECT_TRUE(answer.error().code.ends_with(k.outcome)) << answer.error().code;
    } else {
      ASSERT_TRUE(answer) << answer.error().code;
      EXPECT_EQ(fw_member(fw_composition(*answer), "coverage_state"), k.outcome);
      // The pending day is the first one, which shows that the walk stopped there and never judged
      // the broken snapshot behind it.
      EXPECT_EQ(fw_member(fw_composition(*answer), "pending_trading_day"), R"("2025-11-04")");
    }
  }
}

// A root without a source start: history is pending, the live days carry
// the window and the cutover day itself is in the grid.
TEST_F(FuturesWindowTest, SourcePendingWindowIsTheLiveDays) {
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority root = cme::testing::web_root_rb2510();
  // Clearing the source start is what turns the planned delivery into kSourcePending, asserted
  // below. The edit comes before index_content_identity, and that before the install, because the
  // root is moved into the store.
  root.index.instruments.begin()->second.stable.source_start_ts.reset();
  ASSERT_TRUE(index_content_identity(root.index));
  ASSERT_TRUE(install_web_authority(std::move(root), std::nullopt));
  auto plan = plan_web_history(context());
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->history.delivery, PlannedObjectKind::kSourcePending);
  const std::size_t last = cme::testing::rb_session().minute_ends.size() - 1;
  const auto objects = cme::testing::web_root_objects(*plan);
  // The cutover day 2025-11-03 opens the grid: without its snapshot nothing is composed.
  EXPECT_EQ(compose_futures_window(context(), objects, {live_day(last)}, as_of()).error().code,
            "futures_window_pending_without_bars");
  auto session = resolve_trading_session(*load_default_session_engine(), cme::testing::kRb, "2025-11-03");
  ASSERT_TRUE(session);
  std::vector<FuturesMinute> minutes;
  // The cutover day is given one minute for each session minute end, so it cannot be pending for
  // lag and the walk passes on to 2025-11-04.
  for (std::int64_t end : session->minute_ends) minutes.push_back(cme::testing::source_minute(end, 2, 3000));
  FuturesSourceSnapshot cutover{cme::testing::rb_identity(1, "2025-11-03"), cme::testing::full_snapshot(minutes)};
  auto answer = compose_futures_window(context(), objects, {cutover, live_day(last)}, as_of());
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(fw_member(*answer, "s"), R"("ok")");
  const JsonValue& c = fw_composition(*answer);
  EXPECT_EQ(fw_member(c, "history_boundary_known"), "false");
  EXPECT_EQ(fw_member(c, "coverage_state"), R"("complete")");
  EXPECT_EQ(c.as_object().at("sources").as_array().size(), 2u);
  EXPECT_EQ(fw_member(answer->as_object().at("ov_futures_history"), "window_source_exhausted"), "true");
  const auto& t = answer->as_object().at("t").as_array();
  // The count matches the history case, but here the first 11 bars come from the cutover day's
  // snapshot: 14:50 to 15:00, both ends included.
  ASSERT_EQ(t.size(), 11u + last + 1);
  EXPECT_EQ(write_json(t.front()), std::to_string(kWebRootClose - 600));
  EXPECT_EQ(write_json(t.back()), std::to_string(last_end()));
}

// A daily window: the history's daily bar, then the live day's native daily bar.
TEST_F(FuturesWindowTest, DailyWindowJoinsTheNativeDailyBar) {
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority root = cme::testing::web_root_rb2510_daily();
  // The range starts five calendar days before the close and the countback is 2, which the one
  // history bar and the one live bar exactly fill.
  FuturesReadContext c = cme::testing::web_root_context(kWebRootClose - 5 * 86400, last_end() + 1, 2);
  c.target.resolution = "1D";
  // A copy is installed first just to obtain a plan, because the daily edge below needs the plan's
  // source contract. The original root is kept, extended with that edge, and installed after
  // another reset.
  ASSERT_TRUE(install_web_authority(VerifiedWebAuthority(root), std::nullopt));
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->history.base_period, "1d");
  // The daily edge: the plan's history contract to the TDX native daily source.
  SourceCompatibility edge = root.index.source_compatibility.front();
  edge.edge_id = "web-exhq-rb-1d";
  edge.eo_source_contract = plan->history.source_contract;
  edge.live_source_contract = "tdx-exhq-native-daily-v1";
  // The new edge starts as a copy of the minute edge with its id and both contracts replaced, and
  // it is added beside that edge instead of replacing it.
  root.index.source_compatibility.push_back(edge);
  ASSERT_TRUE(index_content_identity(root.index));
  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(std::move(root), std::nullopt));
  FuturesSourceSnapshot live = live_day(cme::testing::rb_session().minute_ends.size() - 1);
  live.data.native_daily = cme::testing::native_daily(1, true);
  live.data.native_daily->source_contract = "tdx-exhq-native-daily-v1";
  live.data.native_daily_changed = true;
  auto answer = compose_futures_window(c, cme::testing::web_root_objects(*plan), {live}, as_of());
  ASSERT_TRUE(answer) << answer.error().code;
  // Each daily bar is stamped with the last minute end of its trading day, so the times are the
  // 2025-11-03 close and last_end().
  EXPECT_EQ(fw_member(*answer, "t"), "[" + std::to_string(kWebRootClose) + "," + std::to_string(last_end()) + "]");
  EXPECT_EQ(fw_member(*answer, "td"), "[20251103,20251104]");
  EXPECT_EQ(fw_member(*answer, "oi"), "[500.0,5000.0]");
  const JsonValue& comp = fw_composition(*answer);
  EXPECT_EQ(fw_member(comp, "coverage_state"), R"("complete")");
  EXPECT_EQ(fw_member(comp.as_object().at("sources").as_array().at(0), "source_contract"),
            R"("tdx-exhq-native-daily-v1")");
  EXPECT_EQ(fw_member(*answer, "ov_futures_calendar_basis"), "null");
  // A TDX native daily bar of volume 0 makes its day a no-trade day.
  FuturesSourceSnapshot idle = live;
  // The snapshot is copied before the change so that `live` keeps its traded bar; only the volume
  // differs between the two answers.
  idle.data.native_daily->bar.volume = 0;
  auto quiet = compose_futures_window(c, cme::testing::web_root_objects(*plan), {idle}, as_of());
  ASSERT_TRUE(quiet) << quiet.error().code;
  EXPECT_EQ(fw_member(fw_composition(*quiet), "verified_no_trade_days"), "[20251104]");
  // A native daily bar that has ended but is not completed fails on its day.
  live.data.native_daily = cme::testing::native_daily(1, false);
  live.data.native_daily->source_contract = "tdx-exhq-native-daily-v1";
  EXPECT_EQ(compose_futures_window(c, cme::testing::web_root_objects(*plan), {live}, as_of()).error().code,
            "futures_window_daily_completion_missing:2025-11-04");
}

// Back adjustment confirmed only through 2025-11-03: the next day's live
// minutes wait for it; history rows cut at that date alone say the same while
// the window is otherwise complete.
TEST_F(FuturesWindowTest, BackAdjustmentUnconfirmedPastItsThroughDate) {
  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(cme::testing::web_root_rb0_adjusted(20251103), std::nullopt));
  const FuturesReadContext c = cme::testing::web_root_adjusted_context(kWebRootClose - 600, last_end() + 1);
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  auto objects = cme::testing::web_root_objects(*plan);
  FuturesSourceSnapshot live = live_day(cme::testing::rb_session().minute_ends.size() - 1);
  // The snapshot must carry the continuous instrument's identity, since a canonical that differs
  // from the target's is refused before any day is looked at.
  live.identity.canonical = std::string(cme::testing::kAuthorityContinuous);
  auto waiting = compose_futures_window(c, objects, {live}, as_of());
  ASSERT_TRUE(waiting) << waiting.error().code;
  const JsonValue& wc = fw_composition(*waiting);
  EXPECT_EQ(fw_member(wc, "coverage_state"), R"("pending_tail")");
  EXPECT_EQ(fw_member(wc, "pending_reason"), R"("adjustment_unconfirmed")");
  EXPECT_EQ(fw_member(wc, "pending_trading_day"), R"("2025-11-04")");
  EXPECT_EQ(fw_member(wc, "pending_from"), std::to_string(end_at(0)));
  // The snapshot covers the full day, yet it gives no source entry and no bars while the
  // adjustment is unconfirmed; the window keeps only the 11 history bars.
  EXPECT_EQ(fw_member(wc, "sources"), "[]");
  EXPECT_EQ(waiting->as_object().at("t").as_array().size(), 11u);
  EXPECT_EQ(fw_member(waiting->as_object().at("ov_futures_history"), "through_trading_date"), R"("2025-11-03")");

  // As of the 2025-11-03 close the next day has not begun: only the cut.
  const FuturesReadContext early = cme::testing::web_root_adjusted_context(kWebRootClose - 600, kWebRootClose + 1);
  auto early_plan = plan_web_history(early);
  ASSERT_TRUE(early_plan) << early_plan.error().code;
  auto early_objects = cme::testing::web_root_objects(*early_plan);
  auto& rows = early_objects.front().rows;
  // The last three rows are given a trading date past the confirmed one, so they are cut. They are
  // the bars at 14:58, 14:59 and 15:00, which leaves 14:57, or kWebRootClose - 180, as the last
  // bar. The loop needs at least three rows, because the unsigned subtraction would wrap.
  for (std::size_t i = rows.size() - 3; i < rows.size(); ++i) rows[i].row.trading_date = 20251104;
  auto cut = compose_futures_window(early, early_objects, {}, std::to_string(kWebRootClose) + "000000000");
  ASSERT_TRUE(cut) << cut.error().code;
  const JsonValue& cc = fw_composition(*cut);
  // A pending reason can stand beside a complete state with no pending start, so a reader of the
  // record must not infer a pending tail from the reason alone.
  EXPECT_EQ(fw_member(cc, "coverage_state"), R"("complete")");
  EXPECT_EQ(fw_member(cc, "pending_reason"), R"("adjustment_unconfirmed")");
  EXPECT_EQ(fw_member(cc, "pending_from"), "null");
  EXPECT_EQ(write_json(cut->as_object().at("t").as_array().back()), std::to_string(kWebRootClose - 180));
}

// A verified no-trade day of the grid: its snapshot is ignored, the day is
// listed and verified through reaches its last ended session minute.
TEST_F(FuturesWindowTest, VerifiedNoTradeDayAdvancesVerifiedThrough) {
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority root = cme::testing::web_root_rb2510();
  JsonValue days = JsonValue::array();
  days.push_back(20251104);
  root.instruments.at(cme::testing::kWebRootCanonical).verified_no_trade_dates = std::move(days);
  ASSERT_TRUE(install_web_authority(std::move(root), std::nullopt));
  // The snapshot holds only four minutes and would leave the day pending if it were used. The
  // complete state below, with no source entry and no added bars, shows that the no-trade verdict
  // wins.
  auto answer = compose_futures_window(context(), objects(), {live_day(3)}, as_of());
  ASSERT_TRUE(answer) << answer.error().code;
  const JsonValue& c = fw_composition(*answer);
  EXPECT_EQ(fw_member(c, "coverage_state"), R"("complete")");
  EXPECT_EQ(fw_member(c, "verified_no_trade_days"), "[20251104]");
  EXPECT_EQ(fw_member(c, "verified_through"), std::to_string(last_end()));
  EXPECT_EQ(fw_member(c, "sources"), "[]");
  EXPECT_EQ(answer->as_object().at("t").as_array().size(), 11u);
}

// Live days before any known history: fewer bars than the countback are all
// selected, and the history boundary is reported unknown.
TEST_F(FuturesWindowTest, SourcePendingShortOfTheCountbackIsPendingHistory) {
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority root = cme::testing::web_root_rb2510();
  root.index.instruments.begin()->second.stable.source_start_ts.reset();
  ASSERT_TRUE(index_content_identity(root.index));
  ASSERT_TRUE(install_web_authority(std::move(root), std::nullopt));
  // A countback of 5000 exceeds the minutes of both live days together, so the selector has to
  // reach back before `from` and still falls short.
  const FuturesReadContext c = cme::testing::web_root_context(kWebRootClose - 600, last_end() + 1, 5000);
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  auto session = resolve_trading_session(*load_default_session_engine(), cme::testing::kRb, "2025-11-03");
  ASSERT_TRUE(session);
  std::vector<FuturesMinute> minutes;
  for (std::int64_t end : session->minute_ends) minutes.push_back(cme::testing::source_minute(end, 2, 3000));
  FuturesSourceSnapshot cutover{cme::testing::rb_identity(1, "2025-11-03"), cme::testing::full_snapshot(minutes)};
  const std::size_t last = cme::testing::rb_session().minute_ends.size() - 1;
  auto answer = compose_futures_window(c, cme::testing::web_root_objects(*plan), {cutover, live_day(last)}, as_of());
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(fw_member(*answer, "s"), R"("ok")");
  const JsonValue& comp = fw_composition(*answer);
  EXPECT_EQ(fw_member(comp, "coverage_state"), R"("pending_history")");
  EXPECT_EQ(fw_member(comp, "pending_reason"), R"("history_boundary_unknown")");
  const auto& t = answer->as_object().at("t").as_array();
  // Every minute of both days is selected, beginning with the cutover day's first session minute
  // and not at 14:50. With the fixture's countback of 10, the bars from `from` onward were already
  // enough and nothing earlier was taken.
  EXPECT_EQ(t.size(), session->minute_ends.size() + last + 1);
  EXPECT_EQ(write_json(t.front()), std::to_string(session->minute_ends.front()));
  EXPECT_EQ(fw_member(answer->as_object().at("ov_futures_history"), "request_countback"), "5000");
}

// A live day whose source the index names no compatibility edge for fails on
// its day: the minute window without the index's edges, and the daily window
// whose index has only the minute edge.
TEST_F(FuturesWindowTest, LiveDaysWithoutACompatibilityEdgeFailOnTheirDay) {
  // The objects are planned while the fixture's root is still installed, because the next line
  // empties the store that the plan is read from.
  const std::vector<DecodedHistoryObject> minute_objects = objects();
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority bare = cme::testing::web_root_rb2510();
  bare.index.source_compatibility.clear();
  ASSERT_TRUE(install_web_authority(std::move(bare), std::nullopt));
  // live_day(3) also lags, yet the answer is an error and not a pending tail: the missing edge is
  // refused before lag can make the window pending.
  auto minute = compose_futures_window(context(), minute_objects, {live_day(3)}, as_of());
  ASSERT_FALSE(minute);
  EXPECT_EQ(minute.error().code, "futures_window_source_compatibility_missing:2025-11-04");

  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(cme::testing::web_root_rb2510_daily(), std::nullopt));
  FuturesReadContext c = cme::testing::web_root_context(kWebRootClose - 5 * 86400, last_end() + 1, 2);
  c.target.resolution = "1D";
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  FuturesSourceSnapshot live = live_day(cme::testing::rb_session().minute_ends.size() - 1);
  live.data.native_daily = cme::testing::native_daily(1, true);
  live.data.native_daily->source_contract = "tdx-exhq-native-daily-v1";
  live.data.native_daily_changed = true;
  // The live bar is completed and its contract is set, just as in the joined daily window, so the
  // absent daily edge is what makes the day fail.
  auto daily = compose_futures_window(c, cme::testing::web_root_objects(*plan), {live}, as_of());
  ASSERT_FALSE(daily);
  EXPECT_EQ(daily.error().code, "futures_window_source_compatibility_missing:2025-11-04");
}

// Covers refusals that concern the request as a whole, which carry no day, and those of a single
// day, which end in its date.
TEST_F(FuturesWindowTest, Refusals) {
  // Zero, empty text, a sign without digits and a negative number are all refused, as is
  // 18446744073709551616, which is 2^64 and so one more than an unsigned 64-bit integer can hold.
  for (const char* text : {"0", "", "+", "-1", "18446744073709551616"}) {
    EXPECT_EQ(compose_futures_window(context(), objects(), {}, text).error().code, "futures_window_as_of_invalid")
        << text;
  }
  // A leading plus is accepted, and the record repeats the text as it was given, sign included,
  // instead of a normalized number.
  auto plus = compose_futures_window(context(), objects(), {}, "+" + as_of());
  ASSERT_TRUE(plus) << plus.error().code;
  EXPECT_EQ(fw_member(fw_composition(*plus), "observed_as_of_ns"), "\"+" + as_of() + "\"");

  FuturesSourceSnapshot other = live_day(3);
  other.identity.canonical = "future:XSGE:RB2601";
  EXPECT_EQ(compose_futures_window(context(), objects(), {other}, as_of()).error().code,
            "futures_window_source_identity_mismatch");
  // The two snapshots differ in content, with four and five minutes, but share a trading day. That
  // alone is refused; neither is preferred over the other.
  EXPECT_EQ(compose_futures_window(context(), objects(), {live_day(3), live_day(4)}, as_of()).error().code,
            "futures_window_source_day_duplicate");
  // A snapshot at or before the history's last day is ignored, also twice.
  FuturesSourceSnapshot old = live_day(3);
  // Days that history already covers are dropped before duplicates are looked for, so the same old
  // day given twice is harmless.
  old.identity.trading_day = "2025-11-03";
  EXPECT_TRUE(compose_futures_window(context(), objects(), {old, old}, as_of()));
  // A snapshot that fails its checks fails the window on its day.
  FuturesSourceSnapshot broken = live_day(3);
  broken.data.minute.replace_minutes = false;
  auto failed = compose_futures_window(context(), objects(), {broken}, as_of());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().code.ends_with(":2025-11-04")) << failed.error().code;
  EXPECT_TRUE(failed.error().code.starts_with("futures_source_")) << failed.error().code;
  // The same refusal through the JSON entry: the code becomes the error member next to a false ok,
  // with no value member.
  EXPECT_EQ(execute_request_json(write_json(write_request(FuturesWindowRequest{context(), objects(), {}, "0"}))),
            R"({"error":"futures_window_as_of_invalid","ok":false})");
}

}  // namespace
}  // namespace cme
