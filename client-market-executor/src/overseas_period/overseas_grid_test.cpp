#include "overseas_period/overseas_grid.hpp"

#include <gtest/gtest.h>

#include "derive/calendar_date.hpp"
#include "json_reader.hpp"
#include "overseas_period/index_grid.hpp"
#include "us_futures_period/us_futures_buckets.hpp"

namespace cme {
namespace {

std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return midnight_instant(*make_date(y, mo, d)) + h * 3600 + mi * 60 + s;
}

UsCalendarDayText day(const char* date, const char* open, const char* close) { return {true, date, open, close}; }

TEST(UsEquityGrid, CalendarAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    std::vector<UsCalendarDayText> days;
    const char* code;  // "" when it builds
    std::vector<TimePair> sessions;
  };
  const Case cases[] = {
      {"winter day", {day("2024-03-08", "09:30", "16:00")}, "", {{utc(2024, 3, 8, 14, 30), utc(2024, 3, 8, 21)}}},
      {"compact clock", {day("2024-03-08", "0930", "1600")}, "", {{utc(2024, 3, 8, 14, 30), utc(2024, 3, 8, 21)}}},
      {"summer day", {day("2024-03-11", "09:30", "16:00")}, "", {{utc(2024, 3, 11, 13, 30), utc(2024, 3, 11, 20)}}},
      {"duplicate open keeps the later close",
       {day("2024-03-08", "09:30", "16:00"), day("2024-03-08", "09:30", "13:00")}, "",
       {{utc(2024, 3, 8, 14, 30), utc(2024, 3, 8, 18)}}},
      {"close before open", {day("2024-03-08", "09:30", "09:00")}, "regular_session_calendar_invalid", {}},
      {"skipped hour 2024-03-10", {day("2024-03-10", "02:30", "16:00")}, "regular_session_calendar_invalid", {}},
      {"repeated hour 2024-11-03", {day("2024-11-03", "01:30", "16:00")}, "regular_session_calendar_invalid", {}},
      {"clock with seconds", {day("2024-03-08", "9:30:00", "16:00")}, "regular_session_calendar_invalid", {}},
      {"not an object", {UsCalendarDayText{false, {}, {}, {}}}, "regular_session_calendar_invalid", {}},
      {"empty", {}, "regular_session_calendar_unavailable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_us_equity_calendar(c.days);
    if (*c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(std::vector<TimePair>(r->begin(), r->end()), c.sessions);
  }
  // Both DST change days trade normally at 09:30 (the Sunday dates hold no session).
  auto fall = build_us_equity_calendar({day("2024-11-04", "09:30", "16:00")}).value();
  EXPECT_EQ(fall.begin()->first, utc(2024, 11, 4, 14, 30));
}

TEST(UsEquityGrid, CalendarValueForms) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {{"null", "regular_session_calendar_unavailable"},
                        {"{}", "regular_session_calendar_unavailable"},
                        {R"({"days":[]})", "regular_session_calendar_unavailable"},
                        {R"({"days":{}})", "regular_session_calendar_unavailable"},
                        {R"({"days":[1]})", "regular_session_calendar_invalid"},
                        {R"({"days":[{"date":"2024-03-08","open":930,"close":"16:00"}]})",
                         "regular_session_calendar_invalid"},
                        {R"({"days":[{"date":"2024-03-08","open":"09:30","close":"16:00","x":1}]})", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDocument::parse(c.text).value();
    auto r = build_us_equity_calendar_value(doc.root());
    EXPECT_EQ(r ? "" : r.error().code, c.code);
  }
}

TEST(UsEquityGrid, SessionAndFixedBuckets) {
  for (auto [text, seconds] : {std::pair{"59", 3540}, {"60", 3600}, {"240", 14400}, {"1D", 86400}, {"D", 86400}}) {
    EXPECT_EQ(parse_overseas_resolution(text).value(), seconds) << text;
  }
  for (const char* bad : {"90", "1W", "0", "-5", "241"}) {
    EXPECT_EQ(parse_overseas_resolution(bad).error().code, "resolution_not_supported") << bad;
  }
  const TimePair regular{utc(2024, 3, 8, 14, 30), utc(2024, 3, 8, 21)};
  const TimePair short_day{utc(2024, 3, 11, 17, 30), utc(2024, 3, 11, 20)};  // 13:30..16:00 New York
  const std::vector<std::int64_t> times{regular.first, utc(2024, 3, 8, 20, 59), regular.second,
                                        utc(2024, 3, 1), utc(2024, 3, 11, 19, 45)};
  auto bars = bucket_times_in_sessions(times, {regular, short_day}, 1800);
  EXPECT_EQ(bars[0], (TimePair{regular.first, regular.first + 1800}));
  EXPECT_EQ(bars[1], (TimePair{utc(2024, 3, 8, 20, 30), regular.second}));
  EXPECT_FALSE(bars[2]);
  EXPECT_FALSE(bars[3]);
  auto hourly = bucket_times_in_sessions({utc(2024, 3, 11, 19, 45)}, {regular, short_day}, 3600);
  EXPECT_EQ(hourly[0], (TimePair{utc(2024, 3, 11, 19, 30), short_day.second}));
  auto daily = bucket_times_in_sessions({utc(2024, 3, 11, 19, 45)}, {short_day}, 86400);
  EXPECT_EQ(daily[0], short_day);

  EXPECT_EQ(bucket_times_fixed_period({1000000, -1}, 300),
            (std::vector<TimePair>{{999900, 1000200}, {-300, 0}}));
}

TEST(UsEquityGrid, ForexPeriods) {
  struct Case {
    std::int64_t t;
    const char* res;
    TimePair bounds;
  };
  const Case cases[] = {
      {utc(2024, 3, 10, 12), "1W", {utc(2024, 3, 4), utc(2024, 3, 11)}},  // a Sunday
      {utc(2024, 11, 15, 8), "3M", {utc(2024, 10, 1), utc(2025, 1, 1)}},
      {utc(2024, 11, 15, 8), "12M", {utc(2024, 1, 1), utc(2025, 1, 1)}},
      {utc(2024, 2, 15, 8), "M", {utc(2024, 2, 1), utc(2024, 3, 1)}},
      {utc(2024, 2, 15, 8, 7), "D", {utc(2024, 2, 15), utc(2024, 2, 16)}},
      {utc(2024, 2, 15, 8, 7), "15", {utc(2024, 2, 15, 8), utc(2024, 2, 15, 8, 15)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.res);
    EXPECT_EQ(fx_period_bounds(c.t, c.res).value(), c.bounds);
  }
  for (const char* bad : {"2W", "2D", "6M", "0", "1441", "abc"}) {
    EXPECT_EQ(fx_period_bounds(0, bad).error().code, "resolution_not_supported") << bad;
  }
  EXPECT_EQ(fx_period_bounds(std::numeric_limits<std::int64_t>::max(), "D").error().code, "fx_timestamp_invalid");
}

// New York and Hong Kong local clocks of the index cases.
std::int64_t ny(int y, unsigned mo, unsigned d, int h, int mi, bool summer) {
  return utc(y, mo, d, h, mi) + (summer ? 4 : 5) * 3600;
}
std::int64_t hkt(int y, unsigned mo, unsigned d, int h, int mi) { return utc(y, mo, d, h, mi) - 8 * 3600; }

TEST(IndexGrid, MinuteWindowsByInstrument) {
  using Entry = std::optional<IndexGridEntry>;
  auto bar = [](std::int64_t s, std::int64_t e) { return Entry(IndexGridEntry{s, e, s}); };
  struct Case {
    const char* name;
    const char* instrument;
    const char* res;
    std::int64_t t;
    std::vector<std::int64_t> day_ends;
    Entry expected;
  };
  const int y = 2024;
  const Case cases[] = {
      {"HSI open", "index:XHKG:HSI", "15", hkt(y, 3, 8, 9, 31), {}, bar(hkt(y, 3, 8, 9, 30), hkt(y, 3, 8, 9, 45))},
      {"HSI noon", "index:XHKG:HSI", "15", hkt(y, 3, 8, 11, 59), {}, bar(hkt(y, 3, 8, 11, 45), hkt(y, 3, 8, 12, 0))},
      {"HSI lunch", "index:XHKG:HSI", "15", hkt(y, 3, 8, 12, 30), {}, std::nullopt},
      {"HSI late", "index:XHKG:HSI", "15", hkt(y, 3, 8, 15, 58), {}, bar(hkt(y, 3, 8, 15, 45), hkt(y, 3, 8, 16, 0))},
      {"HSI auction", "index:XHKG:HSI", "15", hkt(y, 3, 8, 16, 5), {}, bar(hkt(y, 3, 8, 16, 0), hkt(y, 3, 8, 16, 10))},
      {"HSI half day", "index:XHKG:HSI", "15", hkt(y, 12, 24, 12, 5), {hkt(y, 12, 24, 12, 10)},
       bar(hkt(y, 12, 24, 12, 0), hkt(y, 12, 24, 12, 10))},
      {"HSI half day afternoon", "index:XHKG:HSI", "15", hkt(y, 12, 24, 13, 30), {hkt(y, 12, 24, 12, 10)},
       std::nullopt},
      {"VIX early", "index:CBOE:VIX", "60", ny(y, 3, 8, 3, 40, false), {},
       bar(ny(y, 3, 8, 3, 15, false), ny(y, 3, 8, 4, 15, false))},
      {"VIX gap edge", "index:CBOE:VIX", "60", ny(y, 3, 8, 9, 20, false), {},
       bar(ny(y, 3, 8, 9, 15, false), ny(y, 3, 8, 9, 25, false))},
      {"VIX close", "index:CBOE:VIX", "60", ny(y, 3, 8, 16, 10, false), {},
       bar(ny(y, 3, 8, 15, 30, false), ny(y, 3, 8, 16, 15, false))},
      {"SPX open", "index:SPX", "60", ny(y, 3, 11, 9, 30, true), {},
       bar(ny(y, 3, 11, 9, 30, true), ny(y, 3, 11, 10, 30, true))},
      {"SPX last", "index:SPX", "60", ny(y, 3, 11, 15, 45, true), {},
       bar(ny(y, 3, 11, 15, 30, true), ny(y, 3, 11, 16, 0, true))},
      {"SPX close", "index:SPX", "60", ny(y, 3, 11, 16, 0, true), {}, std::nullopt},
      {"SPX early close", "index:SPX", "60", ny(y, 11, 29, 13, 30, false), {ny(y, 11, 29, 13, 0, false)},
       std::nullopt},
      {"SPX 1D", "index:SPX", "1D", ny(y, 3, 8, 12, 0, false), {},
       Entry(IndexGridEntry{utc(y, 3, 8, 5), utc(y, 3, 8, 5), utc(y, 3, 8)})},
      {"SPX 1W on a Wednesday", "index:SPX", "1W", ny(y, 3, 13, 12, 0, true), {},
       Entry(IndexGridEntry{utc(y, 3, 11, 4), utc(y, 3, 11, 4), utc(y, 3, 11)})},
      {"SPX 5D", "index:SPX", "5D", ny(y, 1, 7, 12, 0, false), {},
       Entry(IndexGridEntry{utc(y, 1, 6, 5), utc(y, 1, 6, 5), utc(y, 1, 6)})},
      {"SPX 2M", "index:SPX", "2M", ny(y, 8, 20, 12, 0, true), {},
       Entry(IndexGridEntry{utc(y, 7, 1, 4), utc(y, 7, 1, 4), utc(y, 7, 1)})},
      {"HSI 1D", "index:XHKG:HSI", "1D", hkt(y, 3, 8, 10, 0), {},
       Entry(IndexGridEntry{utc(y, 3, 7, 16), utc(y, 3, 7, 16), utc(y, 3, 8)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_index_grid(c.instrument, c.res, {c.t}, c.day_ends);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->front(), c.expected);
  }
  for (const char* bad : {"0D", "1X", "53W"}) {
    EXPECT_EQ(build_index_grid("index:SPX", bad, {utc(y, 3, 8)}, {}).error().code, "index_resolution_invalid") << bad;
    EXPECT_TRUE(build_index_grid("index:SPX", bad, {}, {}).value().empty());
  }
}

TEST(IndexGrid, SourceUpperBound) {
  EXPECT_EQ(index_source_upper_bound("index:SPX", "1D", utc(2024, 1, 10)).value(), utc(2024, 1, 10, 5));
  EXPECT_EQ(index_source_upper_bound("index:SPX", "1D", utc(2024, 1, 10) + 1).value(), utc(2024, 1, 11, 5));
  EXPECT_EQ(index_source_upper_bound("index:SPX", "1M", utc(2024, 1, 10)).value(), utc(2024, 2, 1, 5));
  EXPECT_EQ(index_source_upper_bound("index:SPX", "15", utc(2024, 1, 10)).error().code, "index_resolution_invalid");
}

TEST(UsFuturesBuckets, ResolutionsWindowsAndPeriods) {
  struct Res {
    const char* text;
    const char* code;  // "" when accepted
  };
  const Res res[] = {{"15", ""}, {"1440", ""}, {"W", ""}, {"2W", ""}, {"M", ""}, {"6M", ""}, {"D", ""},
                     {"1D", ""}, {"", ""}, {"  ", ""}, {"0", "resolution_unsupported"},
                     {"1441", "resolution_unsupported"}, {"2D", "resolution_unsupported"},
                     {"5W", "resolution_unsupported"}, {"5M", "resolution_unsupported"},
                     {"1H", "resolution_unsupported"}, {"15m", "resolution_unsupported"},
                     {"99999999999", "resolution_invalid"}};
  for (const auto& r : res) {
    SCOPED_TRACE(r.text);
    auto p = parse_us_futures_resolution(r.text);
    EXPECT_EQ(p ? "" : p.error().code, r.code);
  }
  using W = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(bucket_times_in_windows({1950, 9400}, {{1000, 9500}}, 15), (W{{1900, 2800}, {9100, 9500}}));
  EXPECT_EQ(bucket_times_in_windows({3000}, {{1000, 2000}, {5000, 9000}}, 15), (W{{2800, 3700}}));
  EXPECT_EQ(bucket_times_in_windows({600}, {{5000, 9000}, {1000, 2000}}, 15), (W{{500, 1400}}));


  // Windows out of order, overlapping and empty, times out of order and
  // repeated: the first window in the given order holding a time wins, else
  // the last one in that order starting at or before it, else the first.
  struct Bucketing {
    const char* name;
    std::vector<std::int64_t> times;
    W windows;
    std::uint32_t n;
    W want;
  };
  const Bucketing bucketing[] = {
      {"overlap: the earlier-listed holder", {1500, 1500, 2500}, {{2000, 4000}, {1000, 3000}}, 15,
       {{1000, 1900}, {1000, 1900}, {2000, 2900}}},
      {"held by the second listed only", {3500}, {{1000, 3000}, {3000, 3600}, {2000, 5000}}, 15, {{3000, 3600}}},
      {"gap: the last listed starting before, not the latest start", {6000, 4500},
       {{5000, 5500}, {1000, 2000}, {3000, 4000}}, 15, {{5700, 6600}, {3900, 4800}}},
      {"before every window", {-100, 0}, {{5000, 9000}, {100, 200}}, 1, {{-100, -40}, {-40, 20}}},
      {"empty window never holds", {1000, 1010}, {{1000, 1000}, {990, 995}}, 1, {{990, 1050}, {990, 1050}}},
      {"bucket cut at the window's end", {1100, 1190, 1200}, {{1000, 1200}, {1200, 1300}}, 3,
       {{1000, 1180}, {1180, 1200}, {1200, 1300}}},
      {"no times", {}, {{0, 10}}, 5, {}},
      {"no windows", {5}, {}, 5, {}},
  };
  for (const Bucketing& b : bucketing) {
    EXPECT_EQ(bucket_times_in_windows(b.times, b.windows, b.n), b.want) << b.name;
  }

  auto starts = [](std::int64_t t, const char* text) {
    return us_futures_period_starts({t}, parse_us_futures_resolution(text).value()).value().front();
  };
  EXPECT_EQ(starts(utc(2024, 3, 8, 23, 59, 59), "1D"), utc(2024, 3, 8));
  EXPECT_EQ(starts(utc(2024, 3, 10, 12), "W"), utc(2024, 3, 4));
  EXPECT_EQ(floor_mod((starts(utc(2024, 3, 10, 12), "2W") - utc(1970, 1, 5)) / 604800, 2), 0);
  EXPECT_EQ(starts(utc(2024, 5, 20), "3M"), utc(2024, 4, 1));
  EXPECT_EQ(us_futures_period_starts({std::numeric_limits<std::int64_t>::min()}, {UsFuturesKind::kDay, 1})
                .error()
                .code,
            "invalid_session_date");
}

}  // namespace
}  // namespace cme
