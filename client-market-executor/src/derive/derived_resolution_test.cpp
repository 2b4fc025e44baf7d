#include "derive/derived_resolution.hpp"

#include <gtest/gtest.h>

#include "derive/calendar_test_support.hpp"

namespace cme {
namespace {

using testing::D;

TEST(ChartResolution, GrammarTable) {
  struct Case {
    const char* text;
    const char* kind;  // nullptr: refused
    int multiplier;
    const char* base;
  };
  const Case cases[] = {
      {"5", "minute", 5, "5"},     {"7", "minute", 7, "1"},     {"240", "minute", 240, "5"},
      {"+15", "minute", 15, "5"},  {"05", "minute", 5, "5"},    {"241", nullptr, 0, ""},
      {"0", nullptr, 0, ""},       {"", nullptr, 0, ""},        {"-5", nullptr, 0, ""},
      {"2D", "day", 2, "1D"},      {"365D", "day", 365, "1D"},  {"1D", nullptr, 0, ""},
      {"366D", nullptr, 0, ""},    {"1W", "week", 1, "1D"},     {"52W", "week", 52, "1D"},
      {"53W", nullptr, 0, ""},     {"1M", "month", 1, "1D"},    {"120M", "month", 120, "1D"},
      {"121M", nullptr, 0, ""},    {"D", nullptr, 0, ""},       {"+D", nullptr, 0, ""},
      {"5d", nullptr, 0, ""},      {"5m", nullptr, 0, ""},      {"1H", nullptr, 0, ""},
      {" 5", nullptr, 0, ""},      {"+", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_chart_resolution(c.text);
    if (!c.kind) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "derived_edge_not_allowed");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->multiplier, c.multiplier);
    EXPECT_EQ(r->base_resolution, c.base);
  }
}

TEST(ChartResolution, PeriodBoundsTable) {
  struct Case {
    const char* kind;
    unsigned multiplier;
    Date date, first, last;
  };
  const Case cases[] = {
      {"day", 2, D(2024, 1, 3), D(2024, 1, 2), D(2024, 1, 3)},
      {"day", 3, D(2025, 9, 17), D(2025, 9, 15), D(2025, 9, 17)},
      {"day", 5, D(2024, 1, 3), D(2024, 1, 3), D(2024, 1, 7)},
      {"day", 2, D(1969, 12, 31), D(1969, 12, 30), D(1969, 12, 31)},
      {"week", 1, D(2024, 1, 3), D(2024, 1, 1), D(2024, 1, 7)},
      {"week", 2, D(2024, 1, 3), D(2023, 12, 25), D(2024, 1, 7)},
      {"week", 4, D(2025, 9, 17), D(2025, 9, 1), D(2025, 9, 28)},
      {"week", 1, D(1970, 1, 1), D(1969, 12, 29), D(1970, 1, 4)},
      {"month", 3, D(2024, 5, 15), D(2024, 4, 1), D(2024, 6, 30)},
      {"month", 12, D(2024, 5, 15), D(2024, 1, 1), D(2024, 12, 31)},
      {"month", 5, D(2025, 9, 17), D(2025, 6, 1), D(2025, 10, 31)},
      {"month", 1, D(2024, 2, 10), D(2024, 2, 1), D(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + format_date_text(c.date));
    auto r = derived_period_bounds(c.kind, c.multiplier, c.date);
    ASSERT_TRUE(r);
    EXPECT_EQ(format_date_text(r->first), format_date_text(c.first));
    EXPECT_EQ(format_date_text(r->second), format_date_text(c.last));
  }
  auto far = derived_period_bounds("month", 120, *make_date(kMaxYear, 6, 1));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().code, "derived_month_invalid");
}

TEST(ChartResolution, PeriodStartAndDateIntegers) {
  EXPECT_EQ(derived_period_start_date("3M", 20240515).value(), 20240401);
  EXPECT_EQ(derived_period_start_date("1D", 20240515).error().code, "derived_edge_not_allowed");
  EXPECT_EQ(derived_period_start_date("2D", 20240230).error().code, "derived_trading_date_invalid");

  EXPECT_EQ(format_date_text(parse_yyyymmdd_date(20240105).value()), "2024-01-05");
  EXPECT_EQ(format_date_text(parse_yyyymmdd_date(2024105).value()), "2024-10-05");
  EXPECT_EQ(format_date_text(parse_yyyymmdd_date(20240229).value()), "2024-02-29");
  for (std::int32_t bad : {20240230, -20240105, 20241301, 202401051, 0}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_yyyymmdd_date(bad).error().code, "derived_trading_date_invalid");
  }
  EXPECT_EQ(date_to_yyyymmdd(D(2025, 9, 17)), 20250917);
}

TEST(CalendarDate, DashDatesAndWeeks) {
  EXPECT_EQ(format_date_text(parse_date_text("2025-9-1").value()), "2025-09-01");
  for (const char* bad : {"2025-09-31", "2025-09", "2025-09-01 ", "12025-01-01", "2025/09/01", "", "2025-001-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_date_text(bad));
  }
  EXPECT_EQ(iso_weekday(D(2025, 12, 1)), 0u);  // Monday
  EXPECT_EQ(iso_weekday(D(2025, 11, 29)), 5u);  // Saturday
  const IsoWeek w = iso_week(D(2021, 1, 3));    // belongs to 2020-W53
  EXPECT_EQ(w.year, 2020);
  EXPECT_EQ(w.week, 53u);
}

}  // namespace
}  // namespace cme
