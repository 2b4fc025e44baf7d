#include "derive/sparse_fill.hpp"

#include <gtest/gtest.h>

#include "authority/rule_stores.hpp"

namespace cme {
namespace {

std::int64_t sparse_cn(int y, unsigned mo, unsigned d, int h, int mi) {
  return midnight_instant(*make_date(y, mo, d), kChinaOffsetSeconds) + h * 3600 + mi * 60;
}

SourceRow sparse_row(std::int64_t t, double close, std::int64_t oi = 100, std::int64_t volume = 3) {
  return SourceRow{t, close, close, close, close, volume, oi, 0};
}

Result<std::vector<SourceRow>> fill(const char* canonical, const char* period, std::int32_t first, std::int32_t last,
                                    std::vector<SourceRow> rows, std::string_view contract = kSparseLc1Contract) {
  return sparse_fill_minutes(canonical, period, contract, embedded_rules_identity_current(),
                             embedded_calendar_identity(), first, last, std::move(rows));
}

std::size_t placeholders(const std::vector<SourceRow>& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.volume == 0;
  return n;
}

class SparseFill : public ::testing::Test {
 protected:
  void SetUp() override { reset_rule_stores_for_testing(); }
};

TEST_F(SparseFill, BarEndCountsOfADay) {
  struct Case {
    const char* canonical;
    const char* period;
    std::int32_t day;
    std::size_t ends;
  };
  const Case cases[] = {
      {"future:XSGE:RB2601", "1m", 20251201, 345},  // 21:01..23:00, then the day
      {"future:XSGE:RB2601", "5m", 20251201, 69},
      {"future:XSGE:CU2601", "5m", 20251201, 93},   // night to 01:00: 48 + 45
      {"future:XSGE:RB2601", "1m", 20251009, 225},  // night of 2025-09-30 suspended
      {"future:XSGE:RB2601", "7m", 20251201, 50},   // 345 / 7 rounded up
      {"future:CCFX:IF2512", "30m", 20251201, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical) + " " + c.period);
    // A row long before the day: every bar end of the day gets a placeholder.
    auto r = fill(c.canonical, c.period, c.day, c.day, {sparse_row(sparse_cn(2025, 9, 1, 9, 1), 5)});
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(placeholders(*r), c.ends);
  }
  auto cu = fill("future:XSGE:CU2601", "5m", 20251201, 20251201, {sparse_row(sparse_cn(2025, 9, 1, 9, 1), 5)}).value();
  EXPECT_EQ(cu[1].t, sparse_cn(2025, 11, 28, 21, 5));
  EXPECT_EQ(cu[48].t, sparse_cn(2025, 11, 29, 1, 0));  // Saturday 01:00
  EXPECT_EQ(cu[48].trading_date, 20251201);
}

TEST_F(SparseFill, PlaceholdersRepeatTheLatestEarlierRow) {
  const std::vector<SourceRow> rows{sparse_row(sparse_cn(2025, 12, 1, 9, 4), 11, 200, 7), sparse_row(sparse_cn(2025, 12, 1, 9, 1), 10, 100)};
  auto r = fill("future:XDCE:JD2601", "1m", 20251201, 20251201, rows).value();
  ASSERT_EQ(r.size(), 225u);
  EXPECT_EQ(r[0].t, sparse_cn(2025, 12, 1, 9, 1));
  for (int i : {1, 2}) {
    EXPECT_EQ(r[i].close, 10);
    EXPECT_EQ(r[i].open, 10);
    EXPECT_EQ(r[i].volume, 0);
    EXPECT_EQ(r[i].open_interest, 100);
    EXPECT_EQ(r[i].trading_date, 20251201);
  }
  EXPECT_EQ(r[3].volume, 7);
  EXPECT_EQ(r[4].close, 11);
  EXPECT_EQ(r[4].open_interest, 200);

  // Nothing before the first row; a silent day repeats the day before's close.
  auto late = fill("future:XDCE:JD2601", "1m", 20251201, 20251202, {sparse_row(sparse_cn(2025, 12, 1, 9, 3), 9)}).value();
  EXPECT_EQ(late.front().t, sparse_cn(2025, 12, 1, 9, 3));
  EXPECT_EQ(late.size(), 223u + 225u);
  EXPECT_EQ(late.back().close, 9);
  EXPECT_EQ(late.back().trading_date, 20251202);

  // Of two rows with one time the later survives.
  auto dup = fill("future:XDCE:JD2601", "1m", 20251201, 20251201,
                  {sparse_row(sparse_cn(2025, 12, 1, 9, 1), 1), sparse_row(sparse_cn(2025, 12, 1, 9, 1), 2)})
                 .value();
  EXPECT_EQ(dup.front().close, 2);
  EXPECT_EQ(dup[1].close, 2);
}

TEST_F(SparseFill, ChecksAndCodes) {
  const std::vector<SourceRow> one{sparse_row(sparse_cn(2025, 12, 1, 9, 1), 1)};
  struct Case {
    const char* canonical;
    const char* period;
    std::string_view contract;
    std::int32_t first, last;
    const char* code;
  };
  const Case cases[] = {
      {"future:XSGE:RB2601", "0m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_period_invalid"},
      {"future:XSGE:RB2601", "241m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_period_invalid"},
      {"future:XSGE:RB2601", "5", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_period_invalid"},
      {"future:XSGE:RB2601", "m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_period_invalid"},
      {"future:XSGE:RB2601", "7m", kSparseLc5Contract, 20251201, 20251201, "sparse_fill_authority_invalid"},
      {"future:XSGE:RB2601", "1m", "other", 20251201, 20251201, "sparse_fill_authority_invalid"},
      {"future:XSGE:RB2601", "1m", kSparseLc1Contract, 20251202, 20251201, "sparse_fill_coverage_invalid"},
      {"future:XSGE:RB2601", "1m", kSparseLc1Contract, 20251301, 20251201, "derived_trading_date_invalid"},
      {"futures:XSGE:RB2601", "1m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_canonical_invalid"},
      {"future:XSGE", "1m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_canonical_invalid"},
      {"future:XSGE:QQ2601", "1m", kSparseLc1Contract, 20251201, 20251201, "sparse_fill_rule_assignment_invalid"},
      {"future:XSGE:RB2601", "1m", kSparseLc1Contract, 20210104, 20210104, "sparse_fill_rule_assignment_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical) + " " + c.period);
    auto r = fill(c.canonical, c.period, c.first, c.last, one, c.contract);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_TRUE(fill("future:XSGE:RB2601", "15m", 20251201, 20251201, one, kSparseLc5Contract));
  EXPECT_TRUE(fill("future:XSGE:RB2601", "7m", 20251201, 20251201, one, kSparseLc1Contract));
  // An empty row list comes back at once, whatever the dates or canonical.
  EXPECT_TRUE(fill("nonsense", "1m", -5, -9, {}).value().empty());
}

TEST_F(SparseFill, FirstListingDayDropsTheNight) {
  ASSERT_TRUE(bind_catalog_profile("future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-03"));
  auto r = fill("future:XSGE:XX2609", "1m", 20260803, 20260804, {sparse_row(sparse_cn(2026, 7, 31, 9, 1), 1)}).value();
  EXPECT_EQ(placeholders(r), 225u + 345u);
  // The calendar's first open day has no previous open day, even for a day profile.
  ASSERT_TRUE(bind_catalog_profile("future:XSGE:ZZ2609", "cn-futures-product-day-v1", "2020-01-01"));
  EXPECT_EQ(fill("future:XSGE:ZZ2609", "1m", 20210104, 20210104, {sparse_row(1, 1)}).error().code,
            "derived_calendar_previous_open_missing");
  reset_rule_stores_for_testing();
}

}  // namespace
}  // namespace cme
