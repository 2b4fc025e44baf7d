/*
 * Tests which live trading days must be read to extend stored futures history, and how one such
 * day's state becomes chart bars. The earlier tests call the pieces directly: the text parsers,
 * the day grid made from a plan and an observed instant, and the minute and native daily row
 * builders fed with states from sd_state. The later ones run the whole planning operation against
 * a web root in a shared store, finally through its JSON entry, so they must install a root before
 * planning and reset the store afterwards. Failures are compared by error code.
 */
#include "futures_window/source_days.hpp"

#include <gtest/gtest.h>

#include "authority/web_authority_store.hpp"
#include "authority/web_root_test_fixture.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "executor_api/executor_api.hpp"
#include "futures_session/futures_source_snapshot_checks.hpp"
#include "futures_session/futures_source_test_fixture.hpp"
#include "hk_history/hk_rules.hpp"

namespace cme {
namespace {

using cme::testing::end_at;
using cme::testing::full_snapshot;
using cme::testing::kRb;
using cme::testing::last_end;
using cme::testing::rb_identity;
using cme::testing::source_minute;

// Sends the minutes through the real snapshot validation, so tests start from a state that passed
// its checks. The error text is streamed only when the expectation fails, so error() is not
// touched on success. After a failure a default state is returned, which lets the calling test go
// on without dereferencing an empty result.
SourceSessionState sd_state(std::vector<FuturesMinute> minutes, std::string day = cme::testing::kDay) {
  auto state = validate_futures_source_snapshot(rb_identity(1, day), full_snapshot(std::move(minutes)));
  EXPECT_TRUE(state) << state.error().code;
  return state ? std::move(*state) : SourceSessionState{};
}

// A plan for RB2510 under the embedded rules: minute base, cutover `cutover`.
WebHistoryPlan sd_plan(std::string cutover, std::int64_t from, std::int64_t to, std::uint64_t countback = 3) {
  // The rule and calendar identities are those of the embedded assets. A plan naming other rules
  // is refused by the grid, so a test that wants that refusal overwrites rule_sha256 afterwards.
  WebHistoryPlan p;
  p.context.target = {kRb, "1", PriceMode::kRawUnadjusted};
  p.context.from = from;
  p.context.to = to;
  p.context.countback = countback;
  p.history.base_period = "1m";
  p.history.delivery = PlannedObjectKind::kOrdinary;
  p.history.rule_sha256 = embedded_rules_identity_current();
  p.history.calendar_sha256 = embedded_calendar_identity();
  p.source_cutover_trading_day = std::move(cutover);
  return p;
}

// Flattens a grid or its failure into one string so that a case table can hold either. An empty
// grid gives "", while a failure gives "ERR " and its code, so the two cannot be confused.
std::string sd_days(const Result<std::vector<std::string>>& grid) {
  if (!grid) return "ERR " + grid.error().code;
  std::string out;
  for (const auto& d : grid.value()) out += (out.empty() ? "" : ",") + d;
  return out;
}

// The two rules differ at zero and in length. kWindow refuses "0" and a 21-digit text even when
// its value is 1, while kSourceDays takes both. They agree on a leading plus, on refusing a minus
// sign, and on the 64-bit unsigned limit.
TEST(FuturesSourceDaysTest, ObservedInstantAndDayTexts) {
  struct Case {
    const char* text;
    bool window;
    bool source_days;
  };
  // The pair ending in 615 and 616 straddles 2^64 - 1: the first is the largest value that fits
  // and the second overflows under both rules. The last two rows both mean 1 and differ by a
  // single leading zero, which shows that kWindow counts digits as well as checking the value.
  const Case cases[] = {
      {"", false, false},
      {"+", false, false},
      {"-", false, false},
      {"-1", false, false},
      {"1a", false, false},
      {"0", false, true},
      {"+42", true, true},
      {"18446744073709551615", true, true},
      {"18446744073709551616", false, false},
      {"000000000000000000001", false, true},  // 21 digits
      {"00000000000000000001", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_observed_as_of_ns(c.text, ObservedAsOfRule::kWindow).has_value(), c.window) << c.text;
    auto r = parse_observed_as_of_ns(c.text, ObservedAsOfRule::kSourceDays);
    EXPECT_EQ(r.has_value(), c.source_days) << c.text;
    // The code is read only for a refused text, because error() on a successful result is not
    // allowed.
    if (!r) {
      EXPECT_EQ(r.error().code, "futures_window_as_of_invalid");
    }
  }
  EXPECT_EQ(parse_window_day("2025-01-05"), 20250105);
  // One date that does not exist in the calendar, one without dashes and one with a leading space:
  // the parser neither normalises nor trims.
  for (const char* bad : {"2025-02-30", "20250105", " 2025-01-05"}) {
    EXPECT_EQ(parse_window_day(bad).error().code, "futures_window_day_invalid") << bad;
  }
}

TEST(FuturesSourceDaysTest, DayGridWalksFromTheCutover) {
  const std::int64_t late = last_end();  // 2025-11-04 15:00 at UTC+8
  struct Case {
    const char* what;
    WebHistoryPlan plan;
    std::int64_t as_of;
    std::string days;
  };
  // Same cutover, window and instant as the ordinary case that expects no days, so the delivery
  // kind alone accounts for the extra day.
  WebHistoryPlan pending = sd_plan("2025-11-04", 0, late + 1);
  pending.history.delivery = PlannedObjectKind::kSourcePending;
  // Both the window and the observed instant used with this plan reach past 2025-11-04, so only
  // the terminal date can stop the walk at 2025-11-03.
  WebHistoryPlan terminal = sd_plan("2025-10-31", 0, late + 86400 * 3);
  terminal.history.instrument_terminal_trading_date = "2025-11-03";
  // The cutover text is deliberately not a day. Getting an empty grid and no error proves that the
  // flag is honoured before the cutover is parsed.
  WebHistoryPlan history_only = sd_plan("not a day", 0, late + 1);
  history_only.history_only = true;
  WebHistoryPlan bad_rules = sd_plan("2025-10-31", 0, late + 1);
  bad_rules.history.rule_sha256 = "x";
  // In the first case the cutover 2025-10-31 is a Friday, so the 1st and 2nd are skipped as a
  // weekend and the 3rd and 4th are listed. The window runs to the 7th, but the instant is 15:00
  // on the 4th, when the 5th has not begun. The two cases around end_at(0) keep the instant fixed
  // a day later and move only `to`, so one second decides whether the day is in.
  const Case cases[] = {
      {"weekend days have no session; days not begun by the window are left out",
       sd_plan("2025-10-31", 0, late + 86400 * 3), late, "2025-11-03,2025-11-04"},
      {"ordinary delivery starts the day after the cutover", sd_plan("2025-11-04", 0, late + 1), late, ""},
      {"source_pending puts the cutover day in", pending, late, "2025-11-04"},
      {"the window's end counts one second before `to`", sd_plan("2025-11-03", 0, end_at(0)), late + 86400, ""},
      {"a `to` one second later reaches the day", sd_plan("2025-11-03", 0, end_at(0) + 1), late + 86400,
       "2025-11-04"},
      {"the terminal day ends the walk", terminal, late + 86400, "2025-11-03"},
      {"history only: nothing else is read", history_only, late, ""},
      {"the cutover must be a day", sd_plan("2025-13-01", 0, late + 1), late, "ERR futures_window_day_invalid"},
      {"rules the engine lacks", bad_rules, late, "ERR futures_window_rules_invalid"},
  };
  // The empty map means that no live rows are known, so no day is trimmed for the countback and
  // the walk itself is what gets compared.
  for (const Case& c : cases) EXPECT_EQ(sd_days(futures_window_day_grid(c.plan, c.as_of, {})), c.days) << c.what;
}

// The embedded calendar ends on 2026-12-31. Days past it that cannot have begun
// yet (a later trading day starts only after the last one known has ended) end
// the walk; once the last known day has ended, what follows is unknown.
TEST(FuturesSourceDaysTest, DayGridNearTheCalendarsEnd) {
  const std::int64_t dec28_close = 1798441200;  // 2026-12-28 15:00 at UTC+8
  const std::int64_t dec31_day = 1798696800;    // 2026-12-31 14:00 at UTC+8
  const std::int64_t dec31_night = 1798725600;  // 2026-12-31 22:00 at UTC+8
  // Window and instant both stop at the close of the 28th, so the walk ends before it has to ask
  // for a day past the calendar.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2026-12-24", 0, dec28_close + 1), dec28_close, {})),
            "2026-12-25,2026-12-28");
  // The window reaches 22:00 on the 31st, but at the observed 14:00 the last known day is still
  // running. No later day can have begun, so the grid is complete without knowing what follows.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2026-12-29", 0, dec31_night + 1), dec31_day, {})),
            "2026-12-30,2026-12-31");
  // Only the instant differs from the check above. At 22:00 the last known day is over and an
  // unlisted day may have begun, so the grid fails instead of returning a list that could be
  // short.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2026-12-29", 0, dec31_night + 1), dec31_night, {})),
            "ERR futures_window_calendar_unavailable");
}

TEST(FuturesSourceDaysTest, DayGridTrimsOnceLiveRowsGiveTheCountback) {
  const std::int64_t late = last_end();
  // `from` inside the 2025-11-04 session: only that day reaches it.
  std::map<std::int32_t, SourceSessionState> states;
  // The map is keyed by the trading day as a yyyymmdd number. The three rows meet a countback of 3
  // exactly, so raising the countback to 4 or hiding one row is enough to undo the trimming.
  states.emplace(20251104, sd_state({source_minute(end_at(0)), source_minute(end_at(1)), source_minute(end_at(2))}));
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2025-10-31", late - 600, late + 1, 3), late, states)),
            "2025-11-04");
  // Three live rows fall one short of four, so the earlier day must stay in the grid to supply the
  // rest.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2025-10-31", late - 600, late + 1, 4), late, states)),
            "2025-11-03,2025-11-04");
  // An earlier `from` keeps the first day that reaches it.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2025-10-31", 0, late + 1, 3), late, states)),
            "2025-11-03,2025-11-04");
  // Rows after the observed instant do not count.
  EXPECT_EQ(sd_days(futures_window_day_grid(sd_plan("2025-10-31", late - 600, late + 1, 3), end_at(1), states)),
            "2025-11-03,2025-11-04");
}

TEST(FuturesSourceDaysTest, MinutePrefixFillsAndBuckets) {
  // Minutes 0, 1 and 3 are given and minute 2 is missing, which leaves a gap inside the observed
  // stretch for the prefix to fill.
  SourceSessionState state =
      sd_state({source_minute(end_at(0), 2, 101), source_minute(end_at(1), 3, 99), source_minute(end_at(3), 4, 102)});
  auto one = futures_source_day_prefix(state, "1", std::nullopt);
  ASSERT_TRUE(one) << one.error().code;
  // Four rows from three minutes: the prefix stops at the last observed minute and does not run on
  // to the session's close.
  ASSERT_EQ(one->size(), 4u);
  EXPECT_EQ((*one)[2].t, end_at(2));
  EXPECT_EQ((*one)[2].volume, 0);  // the placeholder repeats the close before it
  EXPECT_EQ((*one)[2].close, 99);
  EXPECT_EQ((*one)[3].trading_date, "2025-11-04");
  EXPECT_EQ((*one)[3].symbol, kRb);
  // The resolution may carry a plus sign. All four minutes fall into the first five-minute bucket,
  // so volume is 2 + 3 + 4 = 9, the placeholder adding 0, and the high is the 102 of the last
  // minute.
  auto five = futures_source_day_prefix(state, "+5", std::nullopt);
  ASSERT_TRUE(five) << five.error().code;
  ASSERT_EQ(five->size(), 1u);
  EXPECT_EQ((*five)[0].t, *session_bucket_end(cme::testing::rb_session(), end_at(0), 5));
  EXPECT_EQ((*five)[0].volume, 9);
  EXPECT_EQ((*five)[0].high, 102);
  EXPECT_EQ((*five)[0].open_interest, 5000);

  // Back adjustment shifts the prices of days it covers.
  BackAdjustmentPlan plan;
  plan.coverage_from_trading_date = 20250101;
  plan.authority_sha256 = std::string(64, 'b');
  // 2025-11-04 lies before the roll and after the coverage start, so its close of 101 in the first
  // minute becomes 111.
  plan.offsets = {{20260101, 10}};  // rows before the roll of 2026-01-01 move by 10
  auto adjusted = futures_source_day_prefix(state, "1", plan);
  ASSERT_TRUE(adjusted) << adjusted.error().code;
  EXPECT_EQ((*adjusted)[0].close, (*one)[0].close + 10);

  struct Refusal {
    const char* what;
    std::string resolution;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SourceSessionState&);
    const char* code;
  };
  const Refusal refusals[] = {
      {"a day resolution", "1D", [](SourceSessionState&) {}, "futures_source_native_daily_required"},
      {"above 240 minutes", "241", [](SourceSessionState&) {}, "futures_source_native_daily_required"},
      {"zero minutes", "0", [](SourceSessionState&) {}, "futures_source_native_daily_required"},
      {"nothing observed", "1", [](SourceSessionState& s) { s.minute.observed_through.reset(); },
       "futures_source_prefix_unavailable"},
      {"no minute and no proof", "1", [](SourceSessionState& s) { s.minute.minutes.clear(); },
       "futures_source_prefix_empty_without_proof"},
  };
  for (const Refusal& r : refusals) {
    // Each refusal changes its own copy, so one case cannot affect the next, nor the proof case
    // that reuses `state` below.
    SourceSessionState s = state;
    r.change(s);
    auto rows = futures_source_day_prefix(s, r.resolution, std::nullopt);
    EXPECT_EQ(rows ? std::string("ok") : rows.error().code, r.code) << r.what;
  }
  // No minute, with proof of no trade through the observed instant: placeholders only.
  SourceSessionState quiet = state;
  quiet.minute.minutes.clear();
  // The proof must reach the observed instant. The same empty minute map without it is the "no
  // minute and no proof" refusal above.
  quiet.minute.no_trade_through = quiet.minute.observed_through;
  auto proof = futures_source_day_prefix(quiet, "1", std::nullopt);
  ASSERT_TRUE(proof) << proof.error().code;
  for (const RealtimeWireBar& bar : *proof) EXPECT_EQ(bar.volume, 0);
}

// The five-minute branch: no validated state takes the sparse five-minute
// contract as its identity's, so the state is built by hand.
TEST(FuturesSourceDaysTest, FiveMinuteContractRowsKeepTheirTimes) {
  SourceSessionState state = sd_state({source_minute(end_at(0))});
  const TradingSession& session = cme::testing::rb_session();
  state.identity.source_contract = std::string(kNativeFiveSourceContract);
  // The one-minute row served only to get a validated state. It has to go before the contract's
  // own five-minute rows are entered under their bucket ends.
  state.minute.minutes.clear();
  const std::int64_t first = *session_bucket_end(session, end_at(0), 5);
  const std::int64_t second = *session_bucket_end(session, end_at(5), 5);
  state.minute.minutes[first] = source_minute(first, 7, 101);
  // Open interest is left out here on purpose. The check at the end shows that it stays absent and
  // is not carried over from the 5000 of the bar before.
  state.minute.minutes[second] = FuturesMinute{second, 101, 103, 100, 102, 8, std::nullopt};
  // Observation must reach the second bucket's end, as the prefix covers only what has been
  // observed.
  state.minute.observed_through = second;
  auto five = futures_source_day_prefix(state, "5", std::nullopt);
  ASSERT_TRUE(five) << five.error().code;
  ASSERT_EQ(five->size(), 2u);
  EXPECT_EQ((*five)[0].t, first);
  EXPECT_EQ((*five)[0].open_interest, 5000);
  EXPECT_EQ((*five)[1].t, second);
  EXPECT_EQ((*five)[1].volume, 8);
  EXPECT_EQ((*five)[1].open_interest, std::nullopt);
}

TEST(FuturesSourceDaysTest, NativeDailyRow) {
  SourceSessionState state = sd_state({source_minute(end_at(0))});
  // Minutes alone do not make a daily row: without a native daily bar the call fails and nothing
  // is aggregated from them.
  EXPECT_EQ(native_daily_rows_for_source_day(state, std::nullopt).error().code, "futures_source_native_daily_required");
  state.native_daily = cme::testing::native_daily(1, true);
  auto rows = native_daily_rows_for_source_day(state, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().code;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].t, last_end());
  EXPECT_EQ((*rows)[0].volume, 10);
  EXPECT_EQ((*rows)[0].trading_date, "2025-11-04");
  // A zero-volume TDX native daily bar is no bar; under another contract it is one.
  state.native_daily->bar.volume = 0;
  state.native_daily->source_contract = "tdx-exhq-native-daily-v1";
  // An empty list is a success here, unlike the missing bar above, which is an error.
  EXPECT_EQ(native_daily_rows_for_source_day(state, std::nullopt)->size(), 0u);
  state.native_daily->source_contract = "other-daily-v1";
  EXPECT_EQ(native_daily_rows_for_source_day(state, std::nullopt)->size(), 1u);
  // Dated before the adjustment's coverage: dropped.
  BackAdjustmentPlan plan;
  // Coverage starts on 2026-01-01 and the bar is dated 2025-11-04, so no adjusted price exists for
  // it.
  plan.coverage_from_trading_date = 20260101;
  plan.authority_sha256 = std::string(64, 'b');
  plan.offsets = {{20260101, 1}};
  EXPECT_EQ(native_daily_rows_for_source_day(state, plan)->size(), 0u);
}

// The operation over an installed root: RB2510 history through the close of
// 2025-11-03, live days after it.
class FuturesSourceDaysPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { cme::testing::install_web_root_rb2510(); }
  // The store outlives a single test, so the root is removed here to keep it from leaking into the
  // next one.
  void TearDown() override { reset_web_authority_store_for_testing(); }
  // The window opens ten minutes before the stored history's close and ends one second after the
  // last live minute. It therefore spans the cutover and takes in the whole live day.
  static FuturesReadContext context() {
    return cme::testing::web_root_context(cme::testing::kWebRootClose - 600, last_end() + 1);
  }
};

TEST_F(FuturesSourceDaysPlanTest, NamesTheLiveDaysToRead) {
  // The instant is text in nanoseconds, so nine zeros are appended to the seconds.
  const std::string as_of = std::to_string(last_end()) + "000000000";
  auto answer = plan_futures_source_days(context(), as_of, {}, {});
  ASSERT_TRUE(answer) << answer.error().code;
  // The whole reply is compared as text, which pins the key names and their order as well as the
  // values.
  EXPECT_EQ(write_json(*answer), R"({"context":)" + write_json(write_futures_read_context(context())) +
                                     R"(,"history_only":false,"observed_as_of_ns":")" + as_of +
                                     R"(","required_days":["2025-11-04"],"source_cutover_trading_day":"2025-11-03",)"
                                     R"("source_days":["2025-11-04"]})");
  // The last argument names days that have already been read. The one live day is among them, so
  // nothing is left to list in source_days.
  auto read = plan_futures_source_days(context(), as_of, {}, {"2025-11-04"});
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ(write_json(read->as_object().at("source_days")), "[]");
  // "0" is read (nothing observed yet), a malformed snapshot day fails the plan,
  // a snapshot of another canonical is ignored.
  auto zero = plan_futures_source_days(context(), "0", {}, {});
  ASSERT_TRUE(zero) << zero.error().code;
  EXPECT_EQ(write_json(zero->as_object().at("required_days")), "[]");
  EXPECT_EQ(plan_futures_source_days(context(), "", {}, {}).error().code, "futures_window_as_of_invalid");
  FuturesSourceSnapshot bad{rb_identity(1, "2025-11-31"), full_snapshot({source_minute(end_at(0))})};
  EXPECT_EQ(plan_futures_source_days(context(), as_of, {bad}, {}).error().code, "futures_window_day_invalid");
  bad.identity.canonical = "future:XSGE:RB2601";
  EXPECT_TRUE(plan_futures_source_days(context(), as_of, {bad}, {}));
  FuturesReadContext unknown = context();
  // A revision that no installed root carries is refused, even though the rest of the context
  // matches.
  unknown.plan_revision = std::string(64, '8');
  EXPECT_EQ(plan_futures_source_days(unknown, as_of, {}, {}).error().code, "web_authority_not_installed");
}

// A daily base lists up to min(countback, 64) unread days, latest first kept.
TEST_F(FuturesSourceDaysPlanTest, DailyBaseListsAtMostSixtyFourDays) {
  // SetUp has already installed the minute root. It is cleared first so that the daily root is the
  // only one present.
  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(cme::testing::web_root_rb2510_daily(), std::nullopt));
  const std::int64_t later = cme::testing::kWebRootClose + 120 * 86400;  // 2026-03-03
  // A countback of 200 is above the limit of 64, so the limit decides the length of the list here.
  FuturesReadContext c = cme::testing::web_root_context(cme::testing::kWebRootClose - 5 * 86400, later, 200);
  c.target.resolution = "1D";
  const std::string as_of = std::to_string(later - 1) + "000000000";
  auto answer = plan_futures_source_days(c, as_of, {}, {});
  ASSERT_TRUE(answer) << answer.error().code;
  const auto& required = answer->as_object().at("required_days").as_array();
  const auto& listed = answer->as_object().at("source_days").as_array();
  // This must hold before the index arithmetic below: with fewer than 64 required days, size() -
  // 64 would wrap around.
  ASSERT_GT(required.size(), 64u);
  ASSERT_EQ(listed.size(), 64u);
  EXPECT_EQ(listed.back(), required.back());
  EXPECT_EQ(listed.front(), required[required.size() - 64]);
  c.countback = 3;
  // The newest required day is passed as already read and does not use up one of the three places.
  // The list therefore holds the three days before it, still in ascending order.
  auto few = plan_futures_source_days(c, as_of, {}, {required.back().as_string()});
  ASSERT_TRUE(few) << few.error().code;
  EXPECT_EQ(write_json(few->as_object().at("source_days")),
            "[" + write_json(required[required.size() - 4]) + "," + write_json(required[required.size() - 3]) + "," +
                write_json(required[required.size() - 2]) + "]");
}

TEST_F(FuturesSourceDaysPlanTest, ThroughTheEntry) {
  // A request is a JSON array of the operation name, the context and the instant as text. The plus
  // sign shows that the entry accepts the same spellings as the direct call.
  const std::string request = R"(["futures_source_days_plan",)" + write_json(write_futures_read_context(context())) +
                              R"(,"+)" + std::to_string(last_end()) + R"(000000000"])";
  const std::string reply = execute_request_json(request);
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"context":)")) << reply;
  EXPECT_NE(reply.find(R"("source_days":["2025-11-04"])"), std::string::npos) << reply;
  // A refused instant comes back as an ordinary reply with "ok" false and the code, not as an
  // exception.
  EXPECT_EQ(execute_request_json(R"(["futures_source_days_plan",)" + write_json(write_futures_read_context(context())) +
                                 R"(,"-1"])"),
            R"({"error":"futures_window_as_of_invalid","ok":false})");
}

}  // namespace
}  // namespace cme
