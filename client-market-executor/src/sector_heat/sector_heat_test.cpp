/*
 * Checks the heat functions on small bar lists whose changes can be worked out by hand, then the
 * same operation through the JSON request entry. Bars are placed relative to one local midnight,
 * so expected texts follow from a day count and a clock time. Missing values are looked for as NaN
 * in the records and as null in the written answer. One test also counts allocations, to show that
 * members sharing a symbol share its work.
 */
#include "sector_heat/sector_heat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "executor_api/executor_api.hpp"
#include "support/allocation_hooks.hpp"

namespace cme {
namespace {

constexpr std::int64_t kHeatTestMar5 = 1772640000;  // 2026-03-05 00:00 at UTC+08:00
constexpr std::int64_t kHeatTestDay = 86400;
const double kHeatTestNaN = std::nan("");

// day0 must be a local midnight in Unix seconds; the hours added are then clock hours at
// UTC+08:00.
std::int64_t heat_test_at(std::int64_t day0, int hh, int mm, int ss = 0) { return day0 + hh * 3600 + mm * 60 + ss; }

// Open and close each fill two of the four price places; the heat code reads nothing but open and
// close from them.
HeatBar heat_test_bar(std::int64_t t, double open, double close, double volume = 1, double amount = 10) {
  return HeatBar{t, open, open, close, close, volume, amount};
}

TEST(SectorHeatTest, DateAndTimeTextsAtUtcPlusEight) {
  EXPECT_EQ(heat_date_text(0), "1970-01-01");
  EXPECT_EQ(heat_time_text(0), "08:00:00");
  EXPECT_EQ(heat_date_text(kHeatTestMar5 - 1), "2026-03-04");
  EXPECT_EQ(heat_time_text(kHeatTestMar5 - 1), "23:59:59");
  // 800000 days are about 2190 years, which puts the date before year 1. INT64_MAX fails earlier,
  // because adding the eight-hour offset would overflow.
  EXPECT_EQ(heat_date_text(-kHeatTestDay * 800000), "");
  EXPECT_EQ(heat_date_text(INT64_MAX), "");
  EXPECT_EQ(heat_time_text(INT64_MAX), "");
}

TEST(SectorHeatTest, DailySpanCutsBarsAndDays) {
  std::vector<HeatBar> ten;
  // Closes run from 1 on 5 March to 10 on 14 March. Span 7 keeps the last eight bars, so the first
  // change is from 7 to 8 March, close 3 to close 4.
  for (int i = 0; i < 10; ++i) ten.push_back(heat_test_bar(kHeatTestMar5 + i * kHeatTestDay, 1, 1 + i));
  HeatBarsBySymbol bars{{"A", ten}};
  std::vector<HeatMember> members{{"A", "", std::nullopt}};
  DailySectorHeat heat = daily_sector_heat(members, bars, 7);
  ASSERT_EQ(heat.dates.size(), 7u);
  EXPECT_EQ(heat.dates.front(), "2026-03-08");
  EXPECT_EQ(heat.dates.back(), "2026-03-14");
  ASSERT_EQ(heat.rows.size(), 1u);
  EXPECT_EQ(heat.rows[0].name, "A");  // empty name shows the symbol
  const HeatCell& first = heat.rows[0].cells.front();
  EXPECT_DOUBLE_EQ(first.change_pct, (4.0 / 3.0 - 1) * 100);
  EXPECT_EQ(first.ts, "2026-03-08T15:00:00+08:00");
  EXPECT_EQ(first.slot_label, "3/8");

  // Members ending on different days: the 7 most recent distinct days of all.
  HeatBarsBySymbol staggered;
  std::vector<HeatMember> eight;
  // Member m has a single change, dated 6 March plus m days. Eight members give 6 to 13 March, and
  // the cut to seven drops 6 March.
  for (int m = 0; m < 8; ++m) {
    std::string sym = "S" + std::to_string(m);
    staggered[sym] = {heat_test_bar(kHeatTestMar5 + m * kHeatTestDay, 1, 1),
                      heat_test_bar(kHeatTestMar5 + (m + 1) * kHeatTestDay, 1, 2)};
    eight.push_back({sym, sym, std::nullopt});
  }
  DailySectorHeat many = daily_sector_heat(eight, staggered, 7);
  ASSERT_EQ(many.dates.size(), 7u);
  EXPECT_EQ(many.dates.front(), "2026-03-07");
  EXPECT_TRUE(std::isnan(many.rows[0].cells[0].change_pct));  // S0's only day is older than the kept days
}

TEST(SectorHeatTest, DailyUnusablePreviousCloseAndMissingAmount) {
  // Both first pairs have a zero previous close (-0.0 compares equal to 0) and yield no entry, so
  // 6 March is missing from the dates. On 7 March A goes from 5 to 10, which is 100 percent even
  // though its amount is NaN, and B stays at 5.
  HeatBarsBySymbol bars{{"A",
                         {heat_test_bar(kHeatTestMar5, 1, 0), heat_test_bar(kHeatTestMar5 + kHeatTestDay, 1, 5),
                          heat_test_bar(kHeatTestMar5 + 2 * kHeatTestDay, 1, 10, 1, kHeatTestNaN)}},
                        {"B",
                         {heat_test_bar(kHeatTestMar5, 1, -0.0), heat_test_bar(kHeatTestMar5 + kHeatTestDay, 1, 5),
                          heat_test_bar(kHeatTestMar5 + 2 * kHeatTestDay, 1, 5)}}};
  std::vector<HeatMember> members{{"A", "a", std::nullopt}, {"B", "b", 1.0}};
  DailySectorHeat heat = daily_sector_heat(members, bars, 7);
  ASSERT_EQ(heat.dates, (std::vector<std::string>{"2026-03-07"}));
  EXPECT_DOUBLE_EQ(heat.rows[0].cells[0].change_pct, 100);
  EXPECT_TRUE(std::isnan(heat.rows[0].cells[0].amount));
  EXPECT_DOUBLE_EQ(heat.rows[1].cells[0].change_pct, 0);
}

TEST(SectorHeatTest, DailySlotLabelsDropLeadingZeros) {
  // 1791129600 is 214 days after 5 March, the local midnight of 5 October 2026. The bar one day
  // earlier just supplies the previous close.
  HeatBarsBySymbol bars{{"A", {heat_test_bar(1791129600 - kHeatTestDay, 1, 1), heat_test_bar(1791129600, 1, 1)}}};
  std::vector<HeatMember> members{{"A", "a", std::nullopt}};
  EXPECT_EQ(daily_sector_heat(members, bars, 20).rows[0].cells[0].slot_label, "10/5");
  HeatBarsBySymbol march{{"A",
                          {heat_test_bar(kHeatTestMar5 + 9 * kHeatTestDay, 1, 1),
                           heat_test_bar(kHeatTestMar5 + 10 * kHeatTestDay, 1, 1)}}};
  EXPECT_EQ(daily_sector_heat(members, march, 20).rows[0].cells[0].slot_label, "3/15");
}

TEST(SectorHeatTest, IntradaySlotRulesOneAndTwo) {
  // 09:31 .. 10:00 fill the first slot by rule one; 10:00 does not open the second.
  std::vector<HeatBar> day;
  // m = 60 is 10:00, the inclusive end of the first slot. Thirty bars of volume 2 and amount 3 sum
  // to 60 and 90.
  for (int m = 31; m <= 60; ++m) day.push_back(heat_test_bar(heat_test_at(kHeatTestMar5, 9, 0) + m * 60, 10, 11, 2, 3));
  HeatBarsBySymbol bars{{"A", day}};
  std::vector<HeatMember> members{{"A", "a", std::nullopt}};
  IntradaySectorHeat heat = intraday_sector_heat(members, bars, JsonValue());
  const auto& cells = heat.rows[0].cells;
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[0].ts, "2026-03-05T10:00:00+08:00");
  EXPECT_NEAR(cells[0].change_pct, 10, 1e-9);
  EXPECT_DOUBLE_EQ(cells[0].volume, 60);
  EXPECT_DOUBLE_EQ(cells[0].amount, 90);
  // The second slot has only 10:00 at its start, which rule one gave the first slot;
  // rule two takes it here because nothing lies after 10:00 up to 10:30.
  EXPECT_EQ(cells[1].ts, "2026-03-05T10:00:00+08:00");
  // Afternoon slots carry their end time and no values.
  EXPECT_EQ(cells[4].ts, "2026-03-05T13:30:00+08:00");
  EXPECT_TRUE(std::isnan(cells[4].change_pct));
  EXPECT_EQ(heat.data_date, "2026-03-05");

  // 09:30 .. 09:59: rule one takes 09:31 .. 09:59, leaving 09:30 out.
  std::vector<HeatBar> early{heat_test_bar(heat_test_at(kHeatTestMar5, 9, 30), 100, 1),
                             heat_test_bar(heat_test_at(kHeatTestMar5, 9, 31), 10, 10),
                             heat_test_bar(heat_test_at(kHeatTestMar5, 9, 59), 10, 12)};
  HeatBarsBySymbol early_bars{{"A", early}};
  // Open 10 to close 12 is 20 percent; had the 09:30 bar been counted, its open of 100 would give
  // -88.
  EXPECT_DOUBLE_EQ(intraday_sector_heat(members, early_bars, JsonValue()).rows[0].cells[0].change_pct, 20);
}

TEST(SectorHeatTest, IntradayLatestDayQuoteTimeAndNoMembers) {
  // The later day is listed first, so the choice cannot rest on list order. Using 5 March would
  // show 100 instead of 20.
  HeatBarsBySymbol bars{{"A",
                         {heat_test_bar(heat_test_at(kHeatTestMar5 + kHeatTestDay, 9, 45), 10, 12),
                          heat_test_bar(heat_test_at(kHeatTestMar5, 9, 45), 10, 20)}}};
  JsonValue snapshot = JsonValue::object();
  // The length is explicit because a plain literal would end at the NUL: 2 blanks, 16 characters
  // of text, the NUL and a space make 20.
  snapshot.set("quote_ts", JsonValue(std::string(" \t2026-03-06 10:00\0 ", 20)));
  std::vector<HeatMember> members{{"A", "a", std::nullopt}, {"B", "", std::nullopt}};
  IntradaySectorHeat heat = intraday_sector_heat(members, bars, snapshot);
  EXPECT_EQ(heat.data_date, "2026-03-06");
  EXPECT_DOUBLE_EQ(heat.rows[0].cells[0].change_pct, 20);
  EXPECT_EQ(heat.rows[1].cells[0].ts, "2026-03-06 10:00");
  EXPECT_EQ(heat.rows[1].name, "B");
  // A snapshot that is not an object gives an empty quote time, not a failure.
  EXPECT_EQ(intraday_sector_heat(members, bars, JsonValue(5)).rows[1].cells[0].ts, "");

  // Without members the daily answer has no days to list, while the intraday one still lists its
  // fixed slot labels.
  EXPECT_EQ(execute_request_json(R"(["sector_member_heat","week",[],{},null])"),
            R"({"ok":true,"value":{"data":[],"data_date":"","dates":[]}})");
  EXPECT_EQ(execute_request_json(R"(["sector_member_heat","intraday",[],{},null])"),
            R"({"ok":true,"value":{"data":[],"data_date":"","dates":["09:30-10:00","10:00-10:30",)"
            R"("10:30-11:00","11:00-11:30","13:00-13:30","13:30-14:00","14:00-14:30","14:30-15:00"]}})");
  // Mode names are case-sensitive, and an unknown one is refused instead of falling back to a
  // default.
  for (const char* mode : {"Week", "", "WEEK", "day"}) {
    EXPECT_EQ(execute_request_json(std::string(R"(["sector_member_heat",")") + mode + R"(",[],{},null])"),
              R"({"error":"sector_heat_mode_invalid","ok":false})")
        << mode;
  }
}

// Allocations made while `members` members all on symbol "A" are heated over
// `count` bars of one day.
std::uint64_t heat_test_allocations_for_shared_symbol(int members, int count) {
  std::vector<HeatBar> day;
  // Bars lie one second apart, so 4096 of them end at 10:39:15 and stay within one day.
  for (int i = 0; i < count; ++i) day.push_back(heat_test_bar(heat_test_at(kHeatTestMar5, 9, 31) + i, 10, 11));
  HeatBarsBySymbol bars{{"A", day}};
  std::vector<HeatMember> shared(static_cast<std::size_t>(members), HeatMember{"A", "a", std::nullopt});
  using orv::test::AllocationHooks;
  // Counting spans the call alone: the inputs are built before it, and it stops before EXPECT_EQ,
  // which may allocate too.
  AllocationHooks::here = 0;
  AllocationHooks::counting_here = true;
  IntradaySectorHeat heat = intraday_sector_heat(shared, bars, JsonValue());
  AllocationHooks::counting_here = false;
  EXPECT_EQ(heat.rows.size(), static_cast<std::size_t>(members));
  return AllocationHooks::here;
}

TEST(SectorHeatTest, MembersSharingASymbolWorkItsBarsOutOnce) {
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  // A member more costs its row, however long its symbol's bar list is.
  constexpr int kMembers = 64;
  std::uint64_t one_member_long = heat_test_allocations_for_shared_symbol(1, 4096);
  std::uint64_t many_members_long = heat_test_allocations_for_shared_symbol(kMembers, 4096);
  std::uint64_t one_member_short = heat_test_allocations_for_shared_symbol(1, 1);
  // one_member_short is a whole run over a single bar, so the bound grows with the members but not
  // with the bars. Going through the long list again for each of the 63 further members would add
  // that list's vector growth every time.
  EXPECT_LE(many_members_long - one_member_long, (kMembers - 1) * one_member_short);

  // Results stay those of each member alone; the data date is the latest member day.
  HeatBarsBySymbol bars{{"A", {heat_test_bar(heat_test_at(kHeatTestMar5, 9, 45), 10, 12)}},
                        {"B", {heat_test_bar(heat_test_at(kHeatTestMar5 + kHeatTestDay, 9, 45), 10, 15)}}};
  // A appears twice with B between, and the second A row must reuse the cells yet show its own
  // name. B's bar is a day later and sets the data date; C has no bars and so no values.
  std::vector<HeatMember> members{{"A", "a", std::nullopt}, {"B", "b", std::nullopt}, {"A", "a2", std::nullopt},
                                  {"C", "c", std::nullopt}};
  IntradaySectorHeat heat = intraday_sector_heat(members, bars, JsonValue());
  ASSERT_EQ(heat.rows.size(), 4u);
  EXPECT_EQ(heat.data_date, "2026-03-06");
  EXPECT_DOUBLE_EQ(heat.rows[0].cells[0].change_pct, 20);
  EXPECT_DOUBLE_EQ(heat.rows[1].cells[0].change_pct, 50);
  EXPECT_DOUBLE_EQ(heat.rows[2].cells[0].change_pct, 20);
  EXPECT_EQ(heat.rows[2].name, "a2");
  EXPECT_TRUE(std::isnan(heat.rows[3].cells[0].change_pct));
}

TEST(SectorHeatTest, QuoteTimeTrimsUnicodeWhiteSpace) {
  // Built by count, since a NUL inside a literal would cut the text short.
  const std::string nul(1, '\0');
  struct Case {
    std::string quote_ts;
    std::string want;
  } cases[] = {
      {"\u3000 x" + nul + " \u3000", "x"},
      {"\u00a0\u2003 10:00 \u2028", "10:00"},
      {" \t" + nul + " ", ""},
      {"a\u3000b", "a\u3000b"},
  };
  std::vector<HeatMember> members{{"B", "", std::nullopt}};
  for (const Case& c : cases) {
    JsonValue snapshot = JsonValue::object();
    snapshot.set("quote_ts", JsonValue(c.quote_ts));
    // With no bars at all, the cell's ts is the cleaned quote time itself, without a date or
    // offset added.
    IntradaySectorHeat heat = intraday_sector_heat(members, {}, snapshot);
    EXPECT_EQ(heat.rows[0].cells[0].ts, c.want) << c.quote_ts;
  }
}

TEST(SectorHeatTest, AnswerRowShape) {
  HeatBarsBySymbol bars{
      {"A", {heat_test_bar(kHeatTestMar5, 1, 2), heat_test_bar(kHeatTestMar5 + kHeatTestDay, 1, 3, 1, kHeatTestNaN)}}};
  // The second bar stops after its volume, so its amount is missing and must come out as null,
  // while closes 2 and 3 still give 50.
  std::string reply = execute_request_json(
      R"({"operation":"sector_member_heat","mode":"month","members":[["A","",null]],"snapshot":null,)"
      R"("bars":{"A":[[1772640000,1,1,2,2,1,10],[1772726400,1,1,3,3,1]]}})");
  EXPECT_EQ(reply, R"({"ok":true,"value":{"data":[{"block_name":"A","cells":[{"amount":null,"change_pct":50.0,)"
                   R"("quote_ts":"2026-03-06T15:00:00+08:00","slot_label":"3/6","ts":"2026-03-06T15:00:00+08:00"}],)"
                   R"("name":"A","symbol":"A"}],"data_date":"","dates":["2026-03-06"]}})");
}

}  // namespace
}  // namespace cme
