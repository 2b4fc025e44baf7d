#include "back_adjustment/back_adjustment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cme {
namespace {

const std::string kAdjustmentAuthority(64, 'e');

SourceRow adjustment_row(std::int32_t trading_date, double price) {
  SourceRow r;
  r.t = 1736000000 + trading_date % 1000;
  r.open = r.close = price;
  r.high = price + 1;
  r.low = price - 1;
  r.volume = 3;
  r.open_interest = 4;
  r.trading_date = trading_date;
  return r;
}

// The two rolls of deltas 2.5 (20250110) and -1.0 (20250210) as suffix sums.
BackAdjustmentPlan adjustment_two_rolls() {
  return BackAdjustmentPlan{20250101, kAdjustmentAuthority, {{20250110, 1.5}, {20250210, -1.0}}};
}

TEST(BackAdjustment, OffsetOfTheFirstLaterRollAndRowsBeforeCoverageDropped) {
  struct Case {
    std::int32_t date;
    double gained;  // NaN: the row is dropped
  };
  const Case cases[] = {
      {20241231, std::nan("")},  // before coverage
      {20250101, 1.5},  {20250109, 1.5}, {20250110, -1.0},
      {20250209, -1.0}, {20250210, 0.0}, {20250301, 0.0},
  };
  std::vector<SourceRow> rows;
  for (const Case& c : cases) rows.push_back(adjustment_row(c.date, 100.0));
  auto adjusted = apply_back_adjustment(adjustment_two_rolls(), kAdjustmentAuthority, rows);
  ASSERT_TRUE(adjusted) << adjusted.error().code;
  ASSERT_EQ(adjusted->size(), 6u);
  for (std::size_t i = 0; i < adjusted->size(); ++i) {
    const Case& c = cases[i + 1];
    const SourceRow& r = (*adjusted)[i];
    EXPECT_EQ(r.trading_date, c.date);
    EXPECT_DOUBLE_EQ(r.close, 100.0 + c.gained) << c.date;
    EXPECT_DOUBLE_EQ(r.high, 101.0 + c.gained) << c.date;
    EXPECT_EQ(r.volume, 3);
  }
}

TEST(BackAdjustment, RefusalsAndTheirOrder) {
  struct Case {
    const char* name;
    BackAdjustmentPlan plan;
    std::string expected;
    std::vector<SourceRow> rows;
    const char* code;  // empty: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"other authority", adjustment_two_rolls(), std::string(64, 'f'), {}, "back_adjustment_plan_invalid"},
      {"upper-case digest", {20250101, std::string(64, 'E'), {}}, std::string(64, 'E'), {},
       "back_adjustment_plan_invalid"},
      {"coverage not a date", {20250230, kAdjustmentAuthority, {}}, kAdjustmentAuthority, {},
       "back_adjustment_plan_invalid"},
      {"offset before coverage", {20250101, kAdjustmentAuthority, {{20241231, 1.0}}}, kAdjustmentAuthority, {},
       "back_adjustment_offsets_invalid"},
      {"offsets not increasing", {20250101, kAdjustmentAuthority, {{20250110, 1.0}, {20250110, 2.0}}},
       kAdjustmentAuthority, {}, "back_adjustment_offsets_invalid"},
      {"offset not finite", {20250101, kAdjustmentAuthority, {{20250110, inf}}}, kAdjustmentAuthority, {},
       "back_adjustment_offsets_invalid"},
      // Every row's date is checked, also a row that would be dropped.
      {"bad row date before coverage", adjustment_two_rolls(), kAdjustmentAuthority,
       {adjustment_row(20250301, 1.0), adjustment_row(20241301, 1.0)}, "back_adjustment_row_date_invalid"},
      {"price overflows with the offset", {20250101, kAdjustmentAuthority, {{20250110, 1e308}}},
       kAdjustmentAuthority, {adjustment_row(20250105, 1.7e308)}, "back_adjustment_value_invalid"},
      {"NaN price with offset 0", adjustment_two_rolls(), kAdjustmentAuthority,
       {[] { SourceRow r = adjustment_row(20250301, 1.0); r.open = std::nan(""); return r; }()},
       "back_adjustment_value_invalid"},
      {"no rows", adjustment_two_rolls(), kAdjustmentAuthority, {}, ""},
  };
  for (const Case& c : cases) {
    const auto got = apply_back_adjustment(c.plan, c.expected, c.rows);
    if (*c.code == '\0') {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

TEST(BackAdjustment, OperationAnswersBarObjects) {
  BackAdjustmentRequest request{adjustment_two_rolls(), kAdjustmentAuthority,
                                {adjustment_row(20250109, 10.0), adjustment_row(20250210, 10.0)}};
  auto answer = handle_back_adjustment_request(request);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(write_json(*answer),
            "[{\"close\":11.5,\"high\":12.5,\"low\":10.5,\"open\":11.5,\"open_interest\":4,\"t\":1736000109,"
            "\"trading_date\":20250109,\"volume\":3},"
            "{\"close\":10.0,\"high\":11.0,\"low\":9.0,\"open\":10.0,\"open_interest\":4,\"t\":1736000210,"
            "\"trading_date\":20250210,\"volume\":3}]");
  request.expected_authority_sha256 = std::string(64, '1');
  EXPECT_EQ(handle_back_adjustment_request(request).error().code, "back_adjustment_plan_invalid");
  // A non-finite price is written as null and the row kept.
  SourceRow odd = adjustment_row(20250301, 1.0);
  odd.high = std::nan("");
  EXPECT_NE(write_json(write_bar_rows(std::vector<SourceRow>{odd})).find("\"high\":null"), std::string::npos);
}

}  // namespace
}  // namespace cme
