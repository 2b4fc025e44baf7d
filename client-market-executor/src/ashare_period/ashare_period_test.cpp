#include "ashare_period/ashare_period.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ashare_period/ashare_forward_adjustment.hpp"

namespace cme {
namespace {

const Date kPeriodDay = *make_date(2025, 12, 1);
std::int64_t bj(int h, int m, int s = 0, Date d = kPeriodDay) {
  return midnight_instant(d, kChinaOffsetSeconds) + h * 3600 + m * 60 + s;
}

AsharePeriodBar period_bar(std::int64_t t, double o, double h, double l, double c, double v = 1) {
  return AsharePeriodBar{t, o, h, l, c, v, v * 10};
}

TEST(AsharePeriods, BarEnds) {
  struct Case {
    std::int64_t t;
    int n;
    std::optional<std::int64_t> end;
  };
  const Case cases[] = {
      {bj(9, 29, 59), 1, std::nullopt},  {bj(9, 30), 1, bj(9, 31)},  {bj(11, 30), 1, bj(11, 30)},
      {bj(12, 10), 60, bj(11, 30)},      {bj(13, 0), 1, bj(13, 1)},  {bj(15, 0), 1, bj(15, 0)},
      {bj(23, 0), 5, bj(15, 0)},         {bj(9, 30), 30, bj(10, 0)}, {bj(10, 0), 30, bj(10, 30)},
      {bj(11, 45), 30, bj(11, 30)},      {bj(13, 0), 30, bj(13, 30)}, {bj(16, 20), 30, bj(15, 0)},
      {bj(12, 0), 7, bj(13, 6)},
      // 23:30 UTC is 07:30 of the next Beijing day: before the open.
      {midnight_instant(kPeriodDay) + 23 * 3600 + 1800, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(ashare_minute_bar_end(c.t, c.n), c.end);
  }
  EXPECT_EQ(ashare_day_bar_ends(kPeriodDay, 100), (std::vector<std::int64_t>{bj(11, 10), bj(14, 20), bj(15, 0)}));
  EXPECT_EQ(ashare_day_bar_ends(kPeriodDay, 7).size(), 35u);
}

TEST(AsharePeriods, ResolutionsAndPlans) {
  struct Res {
    const char* text;
    char unit;  // 0: refused
    std::int64_t count;
  };
  const Res res[] = {{"W", 'W', 1},  {"52W", 'W', 52}, {"+2W", 'W', 2}, {"2D", 'D', 2}, {"M", 'M', 1},
                     {"53W", 0, 0},  {"0M", 0, 0},     {"121M", 0, 0},  {"1D", 0, 0},   {"366D", 0, 0},
                     {"D", 0, 0},    {"5", 0, 0},      {"", 0, 0},      {"2w", 0, 0},   {" 2W", 0, 0}};
  for (const auto& r : res) {
    SCOPED_TRACE(r.text);
    auto p = parse_ashare_resolution(r.text);
    if (!r.unit) {
      EXPECT_EQ(p.error().code, "ashare_period_resolution_invalid");
      continue;
    }
    EXPECT_EQ(p->unit, r.unit);
    EXPECT_EQ(p->count, r.count);
  }
  EXPECT_EQ(resolve_ashare_index_calendar_base("2W"), (std::pair<std::string, std::int64_t>{"1W", 2}));
  EXPECT_EQ(resolve_ashare_index_calendar_base("M"), (std::pair<std::string, std::int64_t>{"1M", 1}));
  EXPECT_FALSE(resolve_ashare_index_calendar_base("5D"));
  EXPECT_FALSE(resolve_ashare_index_calendar_base("abc"));

  struct Plan {
    const char* res;
    std::int64_t from, countback;
    const char* base;  // or the code
    std::int64_t required, capped, base_from;
  };
  const Plan plans[] = {
      {"45", 1000000, 100, "15", 420, 420, 997300},
      {"1", 0, 10, "1", 300, 300, 0},
      {"240", 5, 5000, "60", 20120, 9600, 5 - 14400},
      {"W", 7, 10, "1D", 800, 800, 7},
      {"12M", 7, 10, "1D", 3920, 3920, 7},
      {"3M", 7, 100, "1D", 9560, 9560, 7},
      {"+3M", 7, 100, "1D", 9560, 9560, 7},  // the nM row: 100 * 3 * 31 + 260
      {"2W", 7, 1000, "1D", 14120, 9600, 7},
      {"M", 7, std::numeric_limits<std::int64_t>::max(), "1D", std::numeric_limits<std::int64_t>::max(), 9600, 7},
      {"241", 0, 1, "ashare_period_resolution_invalid", 0, 0, 0},
      {"0", 0, 1, "ashare_period_resolution_invalid", 0, 0, 0},
      {"5", 0, 0, "ashare_period_countback_invalid", 0, 0, 0},
  };
  for (const auto& p : plans) {
    SCOPED_TRACE(p.res);
    auto r = plan_ashare_period(p.res, p.from, p.countback);
    if (!r) {
      EXPECT_EQ(r.error().code, p.base);
      continue;
    }
    EXPECT_EQ(r->target_resolution, p.res);
    EXPECT_EQ(r->base_resolution, p.base);
    EXPECT_EQ(r->required_base_countback, p.required);
    EXPECT_EQ(r->base_countback, p.capped);
    EXPECT_EQ(r->base_from, p.base_from);
  }
}

TEST(AsharePeriods, Aggregation) {
  // Bars high below close are refused before the resolution is looked at.
  EXPECT_EQ(aggregate_ashare_periods("bad", "1D", 0, 0, {period_bar(bj(9, 35), 10, 10, 9, 11)}).error().code,
            "ashare_period_rows_invalid");
  // 15 on base 5 over three days: each day folds in threes from its first bar.
  std::vector<AsharePeriodBar> bars;
  for (int d = 0; d < 3; ++d) {
    const Date day = *add_days(kPeriodDay, d);
    for (int k = 1; k <= 4; ++k) bars.push_back(period_bar(bj(9, 30 + 5 * k, 0, day), k, k + 1, k - 1, k));
  }
  auto r = aggregate_ashare_periods("15", "5", 0, 0, bars).value();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].t, bj(9, 45));
  EXPECT_EQ(r[0].open, 1);
  EXPECT_EQ(r[0].close, 3);
  EXPECT_EQ(r[0].high, 4);
  EXPECT_EQ(r[0].low, 0);
  EXPECT_EQ(r[0].volume, 3);
  EXPECT_EQ(r[1].t, bj(9, 50));
  EXPECT_EQ(r[2].t, bj(9, 45, 0, *add_days(kPeriodDay, 1)));

  struct Bad {
    const char* target;
    const char* base;
    const char* code;
  };
  const Bad bad[] = {{"15", "4", "ashare_period_base_invalid"},   {"15", "+", "ashare_period_base_invalid"},
                     {"241", "1", "ashare_period_base_invalid"},  {"1W", "1M", "ashare_period_base_invalid"},
                     {"1D", "1D", "ashare_period_resolution_invalid"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.target) + "/" + b.base);
    EXPECT_EQ(aggregate_ashare_periods(b.target, b.base, 0, 0, bars).error().code, b.code);
  }

  // 2M on daily bars groups January with February; equal times keep the first bar.
  const std::int64_t jan = 1704153600, feb = 1706918400, mar = 1709424000;  // 2024-01-02, 02-03, 03-03 UTC
  auto months = aggregate_ashare_periods("2M", "1D", 0, 0,
                                         {period_bar(mar, 5, 5, 5, 5), period_bar(feb, 2, 3, 1, 2), period_bar(jan, 1, 1, 1, 1),
                                          period_bar(jan, 9, 9, 9, 9)})
                    .value();
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].t, feb);
  EXPECT_EQ(months[0].open, 1);
  EXPECT_EQ(months[0].close, 2);
  EXPECT_EQ(months[0].high, 3);
  EXPECT_EQ(months[1].t, mar);

  // A still-open bar takes its bucket's end time.
  auto live = aggregate_ashare_periods("5", "5", 0, bj(10, 2, 30),
                                       {period_bar(bj(9, 55), 1, 1, 1, 1), period_bar(bj(10, 0), 1, 1, 1, 1), period_bar(bj(10, 2), 1, 1, 1, 1)})
                  .value();
  EXPECT_EQ(live.back().t, bj(10, 5));
}

TEST(AsharePeriods, LiveBarTimesAndUpperBound) {
  struct Case {
    const char* name;
    const char* symbol;
    std::int64_t n, to, now;
    std::vector<std::int64_t> times, expected;
  };
  const Case cases[] = {
      {"morning close restamped", "sh:600000", 5, 0, bj(14, 0),
       {bj(11, 20), bj(11, 25), bj(13, 0), bj(13, 5)},
       {bj(11, 20), bj(11, 25), bj(11, 30), bj(13, 5)}},
      {"not an A-share", "equity:XNAS:AAPL", 5, 0, bj(14, 0),
       {bj(11, 20), bj(11, 25), bj(13, 0), bj(13, 5)},
       {bj(11, 20), bj(11, 25), bj(13, 0), bj(13, 5)}},
      {"not a standard multiplier", "600000", 10, 0, bj(14, 0),
       {bj(11, 10), bj(11, 20), bj(13, 0), bj(13, 10)},
       {bj(11, 10), bj(11, 20), bj(13, 0), bj(13, 10)}},
      {"live bucket", "SH.600000", 5, 0, bj(10, 2, 30),
       {bj(9, 55), bj(10, 0), bj(10, 2)}, {bj(9, 55), bj(10, 0), bj(10, 5)}},
      {"two candidates", "600000", 5, 0, bj(10, 2, 30),
       {bj(9, 55), bj(10, 0), bj(10, 1), bj(10, 2)}, {bj(9, 55), bj(10, 0), bj(10, 1), bj(10, 2)}},
      {"request too old", "600000", 5, bj(10, 2), bj(19, 0), {bj(9, 55), bj(10, 0), bj(10, 2)},
       {bj(9, 55), bj(10, 0), bj(10, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> times = c.times;
    compute_ashare_bar_times(times, c.symbol, c.n, c.to, c.now);
    EXPECT_EQ(times, c.expected);
  }
  for (const char* yes : {"sh:600000", "SH.600000", "EQUITY:XSHG:600000", "600000", " fund:xshe:159915 "}) {
    EXPECT_TRUE(is_ashare_symbol(yes)) << yes;
  }
  for (const char* no : {"600000.SH", "equity:XNAS:AAPL"}) EXPECT_FALSE(is_ashare_symbol(no)) << no;

  EXPECT_EQ(compute_ashare_live_upper_bound("30", bj(10, 0), bj(10, 1)).value(), bj(10, 30));
  EXPECT_EQ(compute_ashare_live_upper_bound("30", bj(10, 0), bj(19, 0)).value(), bj(10, 0));
  EXPECT_EQ(compute_ashare_live_upper_bound("1D", bj(10, 0), bj(10, 1)).error().code,
            "ashare_period_resolution_invalid");
}

TEST(AshareForwardAdjustment, EventsApplyToEarlierBars) {
  auto adjust = [](std::vector<AsharePeriodBar> bars, std::vector<AshareQfqEvent> events) {
    forward_adjust_ashare_bars(bars, events);
    return bars;
  };
  const std::vector<AsharePeriodBar> bars{
      {999, 11, 11, 11, 11, 5, 50}, {1000, 11, 11, 11, 11, 5, 50}, {500, std::nullopt, std::nullopt, std::nullopt, 21, 1, 1}};
  auto one = adjust(bars, {{1000, 2, 1}});
  EXPECT_EQ(one[0].close, 5);
  EXPECT_EQ(one[0].volume, 5);
  EXPECT_EQ(one[1].close, 11);
  EXPECT_EQ(one[2].close, 10);
  EXPECT_FALSE(one[2].open);

  // Two events: a bar before both gets ((p - a0) / r0 - a1) / r1, in either input order.
  const std::vector<AshareQfqEvent> two{{2000, 4, 3}, {1000, 2, 1}};
  auto both = adjust(bars, two);
  EXPECT_EQ(both[0].close, ((11.0 - 1) / 2 - 3) / 4);
  EXPECT_EQ(both[1].close, (11.0 - 3) / 4);
  auto reversed = adjust(bars, {two[1], two[0]});
  for (std::size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(both[i].close, reversed[i].close);

  const double inf = std::numeric_limits<double>::infinity();
  auto unusable = adjust(bars, {{5000, 0, 1}, {5000, -2, 1}, {5000, inf, 1}, {5000, std::nan(""), 1}});
  for (std::size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(unusable[i].close, bars[i].close);
}

}  // namespace
}  // namespace cme
