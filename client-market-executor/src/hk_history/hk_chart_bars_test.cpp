/*
 * Turns hand-made rows into chart bars and checks the bars' bounds, flags and sums, or the error
 * code of refused input. minute_row makes a valid row, a test changes the fields it cares about,
 * and build passes the rows on with the embedded HK rules and the floor off unless asked. Week
 * tests compare stamps with resolved sessions, and the last test checks period keys without
 * building bars.
 */
#include "hk_history/hk_chart_bars.hpp"

#include <gtest/gtest.h>

#include "hk_history/hk_test_payload.hpp"

namespace cme {
namespace {

using testing::hk_time;

// `end` and both bounds are in seconds, while `time` is the row's start in milliseconds. Open
// interest is `end` modulo 100, so five consecutive minutes get five different values and show
// which row a bar took it from.
HkChartBar minute_row(std::int64_t end, bool closed = true, const char* day = "2024-05-03") {
  HkChartBar r;
  r.time = HkScalar::integer((end - 60) * 1000);
  r.open = HkScalar::floating(25000);
  r.high = HkScalar::floating(25010 + static_cast<double>(end % 7));
  r.low = HkScalar::floating(24990);
  r.close = HkScalar::floating(25005);
  r.volume = HkScalar::floating(2);
  r.open_interest = HkScalar::integer(end % 100);
  r.bar_start = HkScalar::integer(end - 60);
  r.bar_end = HkScalar::integer(end);
  r.set_trading_date(day);
  r.is_bar_closed = HkScalar::boolean(closed);
  return r;
}

Result<std::vector<HkChartBar>> build(const char* resolution, std::vector<HkChartBar> rows, bool floor_on = false,
                                      std::int64_t floor = 0) {
  return build_hk_chart_bars(testing::kHsi, resolution, std::move(rows), HkCarriedRules{}, floor_on, floor);
}

// Four rows fall in 09:15-09:20 and the minute ending 09:19 is absent, so the volume is 4 x 2 = 8
// and the gap is marked. The first minute is there, so the bar time stays at 09:15.
TEST(HkChartBars, WorkedExampleMarksTheMissingMinute) {
  std::vector<HkChartBar> rows;
  for (int m : {16, 17, 18, 20}) rows.push_back(minute_row(hk_time("2024-05-03", 9, m)));
  rows.push_back(minute_row(hk_time("2024-05-03", 9, 21)));  // the next bucket reaches past 09:20
  auto bars = build("5", rows);
  ASSERT_TRUE(bars) << bars.error().code;
  ASSERT_EQ(bars->size(), 2u);
  const HkChartBar& b = (*bars)[0];
  EXPECT_EQ(b.time.as_i64(), hk_time("2024-05-03", 9, 15) * 1000);
  EXPECT_EQ(b.bar_start.as_i64(), hk_time("2024-05-03", 9, 15));
  EXPECT_EQ(b.bar_end.as_i64(), hk_time("2024-05-03", 9, 20));
  EXPECT_EQ(b.volume.as_double(), 8);
  EXPECT_EQ(b.open_interest, rows[3].open_interest);
  EXPECT_TRUE(b.coverage_gap.is_true());
  // A gap does not keep a bar open: its end, 09:20, is not after the latest row end, 09:21.
  EXPECT_TRUE(b.is_bar_closed.is_true());
  // The forming last bucket is measured up to its last row: no gap, not closed.
  EXPECT_FALSE((*bars)[1].coverage_gap.present());
  EXPECT_FALSE((*bars)[1].is_bar_closed.is_true());
}

// Only the minute ending 09:16 is absent from 09:15-09:30, so the bar time becomes 09:16, the
// start of the first row. A floor equal to that minute's end is enough to stop expecting it.
TEST(HkChartBars, FirstMissingMinuteMovesTheBarTimeAndTheFloorExcusesIt) {
  std::vector<HkChartBar> rows;
  for (int m = 17; m <= 30; ++m) rows.push_back(minute_row(hk_time("2024-05-03", 9, m)));
  auto bars = build("15", rows);
  ASSERT_TRUE(bars);
  EXPECT_EQ((*bars)[0].time.as_i64(), hk_time("2024-05-03", 9, 16) * 1000);
  EXPECT_TRUE((*bars)[0].coverage_gap.is_true());
  auto floored = build("15", rows, true, hk_time("2024-05-03", 9, 16));
  ASSERT_TRUE(floored);
  EXPECT_FALSE((*floored)[0].coverage_gap.present());
}

TEST(HkChartBars, RowsOffTheSessionOrOverlappingAreRefused) {
  auto off = minute_row(hk_time("2024-05-03", 9, 16));
  off.bar_end = HkScalar::integer(hk_time("2024-05-03", 9, 16) + 30);
  EXPECT_EQ(build("5", {off}).error().code, "hk_history_bounds_invalid");
  auto a = minute_row(hk_time("2024-05-03", 9, 17));
  // The same row twice: the second starts before the first has ended.
  EXPECT_EQ(build("5", {a, a}).error().code, "hk_history_bounds_invalid");
  auto no_day = minute_row(hk_time("2024-05-03", 9, 17));
  no_day.has_trading_date = false;
  EXPECT_EQ(build("5", {no_day}).error().code, "hk_history_day_invalid");
  // The resolution is checked even without rows, so "1D" is refused while "5" gives an empty list.
  EXPECT_EQ(build("1D", {}).error().code, "derived_edge_not_allowed");
  EXPECT_TRUE(build("5", {})->empty());
}

// An archive close-span row of 2024-05-03 from hour:minute to the 16:30 close.
HkChartBar close_span_from(int hour, int minute) {
  auto span = minute_row(hk_time("2024-05-03", 16, 30));
  span.bar_start = HkScalar::integer(hk_time("2024-05-03", hour, minute));
  span.time = HkScalar::integer(hk_time("2024-05-03", hour, minute) * 1000);
  span.close_span = HkScalar::boolean(true);
  return span;
}

// For "5" the span 16:20-16:30 is longer than a bucket, so it becomes a second bar after
// 16:15-16:20. For "15" it lies wholly inside 16:15-16:30 and joins the two minutes in one bar,
// which carries no close-span flag.
TEST(HkChartBars, CloseSpanRowThatDoesNotFitGetsABarOfItsOwn) {
  const HkChartBar span = close_span_from(16, 20);
  std::vector<HkChartBar> rows{minute_row(hk_time("2024-05-03", 16, 16)), minute_row(hk_time("2024-05-03", 16, 17)),
                               span};
  auto five = build("5", rows);
  ASSERT_TRUE(five) << five.error().code;
  ASSERT_EQ(five->size(), 2u);
  EXPECT_EQ((*five)[1].bar_start.as_i64(), hk_time("2024-05-03", 16, 20));
  EXPECT_TRUE((*five)[1].close_span.is_true());
  EXPECT_FALSE((*five)[0].close_span.present());
  auto fifteen = build("15", rows);
  ASSERT_TRUE(fifteen);
  ASSERT_EQ(fifteen->size(), 1u);
  EXPECT_FALSE((*fifteen)[0].close_span.present());
}

// A close span that starts inside the open bucket ends that bucket at its
// start: the bucket's minutes are measured only up to there.
TEST(HkChartBars, CloseSpanCutsTheOpenBucketAtItsStart) {
  std::vector<HkChartBar> rows;
  for (int m : {16, 17, 18}) rows.push_back(minute_row(hk_time("2024-05-03", 16, m)));
  rows.push_back(close_span_from(16, 18));
  auto bars = build("5", rows);
  ASSERT_TRUE(bars) << bars.error().code;
  ASSERT_EQ(bars->size(), 2u);
  // 16:15-16:20 cut at 16:18: its three minutes are all there, no gap.
  EXPECT_EQ((*bars)[0].bar_end.as_i64(), hk_time("2024-05-03", 16, 18));
  EXPECT_FALSE((*bars)[0].coverage_gap.present());
  EXPECT_TRUE((*bars)[0].is_bar_closed.is_true());
  EXPECT_EQ((*bars)[1].bar_start.as_i64(), hk_time("2024-05-03", 16, 18));
  EXPECT_TRUE((*bars)[1].close_span.is_true());
  // A span that starts at or before the open bucket's first minute cannot cut it.
  std::vector<HkChartBar> early{minute_row(hk_time("2024-05-03", 16, 16)), close_span_from(16, 15)};
  auto refused = build("5", early);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "hk_history_bounds_invalid");
}

// Each row covers only the minute before 16:30, yet the bar runs from Monday's opening minute to
// Friday's last closing minute, so its bounds cannot come from the rows.
TEST(HkChartBars, WeekBarsAreStampedFromTheCalendar) {
  std::vector<HkChartBar> rows;
  for (const char* day : {"2024-04-29", "2024-04-30", "2024-05-02", "2024-05-03"}) {
    auto r = minute_row(hk_time(day, 16, 30), true, day);
    r.volume = HkScalar::null();
    rows.push_back(r);
  }
  auto bars = build("1W", rows);
  ASSERT_TRUE(bars) << bars.error().code;
  ASSERT_EQ(bars->size(), 1u);
  const HkChartBar& w = (*bars)[0];
  // The bar time is Monday's date at midnight in milliseconds, not the opening minute kept in
  // bar_start.
  EXPECT_EQ(w.time.as_i64(), day_number(*parse_date_text("2024-04-29")) * 86400000);
  auto monday = *resolve_hk_trading_session(testing::kHsi, "2024-04-29");
  auto friday = *resolve_hk_trading_session(testing::kHsi, "2024-05-03");
  EXPECT_EQ(w.bar_start.as_i64(), monday.minute_ends.front() - 60);
  EXPECT_EQ(w.bar_end.as_i64(), friday.minute_ends.back());
  EXPECT_TRUE(w.volume.is_null_or_absent());
  EXPECT_EQ(*w.trading_day(), "2024-05-03");
}

TEST(HkChartBars, HolidayWeekHasNoCalendar) {
  // Carried rules that close the whole week of 2024-04-29.
  HkRules rules = *parse_hk_rules();
  for (const char* d : {"2024-04-29", "2024-04-30", "2024-05-01", "2024-05-02", "2024-05-03"}) {
    rules.calendar.closed_dates.push_back(d);
  }
  std::sort(rules.calendar.closed_dates.begin(), rules.calendar.closed_dates.end());
  HkCarriedRules carried{std::pair{rules, embedded_hk_rule_identity()}};
  auto r = minute_row(hk_time("2024-04-30", 16, 30), true, "2024-04-30");
  auto bars = build_hk_chart_bars(testing::kHsi, "1W", {r}, carried, false, 0);
  ASSERT_FALSE(bars);
  EXPECT_EQ(bars.error().code, "hk_history_calendar_empty");
  // The same row succeeds under the embedded rules, so the refusal above comes from the added
  // closed dates alone.
  EXPECT_TRUE(build_hk_chart_bars(testing::kHsi, "1W", {r}, HkCarriedRules{}, false, 0));
}

TEST(HkChartBars, DailyBasisKeys) {
  // The first day of the period holding the trading date: day blocks from
  // 1970-01-01, week blocks of Mondays from 1970-01-05, month blocks from year 0.
  struct Case {
    const char* resolution;
    const char* trading_date;
    std::int32_t basis;
  } cases[] = {
      {"1D", "2026-03-02", 20260302}, {"1D", "+2026-03-05", 20260305}, {"2D", "2026-03-02", 20260302},
      {"5D", "2026-03-02", 20260226}, {"1W", "2026-03-05", 20260302}, {"1W", "2026-03-01", 20260223},
      {"3W", "2026-03-02", 20260216}, {"1M", "2026-03-05", 20260301}, {"3M", "2026-03-02", 20260101},
      {"5M", "2026-03-02", 20251101}, {"12M", "2026-03-02", 20260101},
  };
  // Worked for 2026-03-02, day 20514: 20514 mod 5 = 4, so its 5D block began four days before, on
  // 02-26. It lies 2930 weeks after 1970-01-05 and 2930 mod 3 = 2, so its 3W block began on 02-16.
  // Month 2026 x 12 + 2 = 24314, and 24314 mod 5 = 4 leads back to November 2025.
  for (const Case& c : cases) {
    // The row's time stays on 2026-03-02 whatever the trading date, which shows that the key
    // follows the trading date.
    auto r = minute_row(hk_time("2026-03-02", 16, 30), true, c.trading_date);
    auto basis = hk_daily_basis(c.resolution, r);
    ASSERT_TRUE(basis) << c.resolution << " " << c.trading_date << ": " << basis.error().code;
    EXPECT_EQ(*basis, c.basis) << c.resolution << " " << c.trading_date;
  }
  auto r = minute_row(hk_time("2026-03-02", 16, 30), true, "2026/03/02");
  // Unreadable text under "1D" gives the basis code; below, a day that does not exist gives the
  // period code under "1W".
  EXPECT_EQ(hk_daily_basis("1D", r).error().code, "hk_daily_basis_invalid");
  r.set_trading_date("2026-02-30");
  EXPECT_EQ(hk_daily_basis("1W", r).error().code, "derived_trading_date_invalid");
}

}  // namespace
}  // namespace cme
