/*
 * Checks the source context derived from an HK chart context: base resolution, scaled countback,
 * widened window and refusals. Each test builds a context with hk_context, runs it through
 * validate_hk_history_context or the plan operation, and compares single fields or the error code.
 * The plan test also checks the order of the keys in the written JSON.
 */
#include "hk_history/hk_history_context.hpp"

#include <gtest/gtest.h>

#include "hk_history/hk_test_payload.hpp"

namespace cme {
namespace {

using testing::hk_context;
using testing::hk_time;

TEST(HkHistoryContext, ScalesCountbackAndNamesTheBaseResolution) {
  struct Case {
    const char* resolution;
    std::uint64_t countback;
    const char* base;
    std::uint64_t scaled;
  };
  // The scaled value is factor x (countback + 1): "7" gives 7 x 101 = 707, "1W" gives 7 x 11 = 77
  // and "1M" gives 31 x 11 = 341. For "240" it would be 16 x 50001, so the limit of 50000 applies.
  const Case cases[] = {
      {"15", 50000, "15", 50000}, {"1D", 50000, "1D", 50000}, {"30", 100, "15", 202}, {"10", 100, "5", 202},
      {"7", 100, "1", 707},       {"240", 50000, "15", 50000}, {"2D", 10, "1D", 22},  {"1W", 10, "1D", 77},
      {"1M", 10, "1D", 341},
  };
  std::int64_t from = hk_time("2024-05-02", 9, 15), to = hk_time("2024-05-03", 10, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    auto context = hk_context(c.resolution, from, to, c.countback);
    auto source = validate_hk_history_context(context);
    ASSERT_TRUE(source) << source.error().code;
    EXPECT_EQ(source->target.resolution, c.base);
    EXPECT_EQ(source->countback, c.scaled);
    // Comparing through string_view compares the text, not two pointers. A native resolution must
    // return the whole context unchanged.
    if (std::string_view(c.resolution) == c.base) {
      EXPECT_EQ(*source, context);
    }
  }
}

TEST(HkHistoryContext, MinuteWindowsMoveBackADayAndOutToTheStraddlingBar) {
  auto context = hk_context("60", hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 9, 45), 10);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.from, context.from - 86400);
  // 09:45 lies inside the hour bucket 09:15-10:15, so the window is moved out to that bucket's
  // end.
  EXPECT_EQ(source.to, hk_time("2024-05-03", 10, 15));
  // A `to` on a bar boundary stays.
  context.to = hk_time("2024-05-03", 10, 15);
  EXPECT_EQ(validate_hk_history_context(context)->to, context.to);
}

TEST(HkHistoryContext, DerivedDayWindowsStartAndEndOnPeriodBounds) {
  // 1970-01-01 + 2k days: 2024-05-02 is day 19845 (odd), its 2D block starts on 2024-05-01.
  auto context = hk_context("2D", hk_time("2024-05-02", 12, 0), hk_time("2024-05-02", 12, 0) + 1, 5);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.from, day_number(*parse_date_text("2024-05-01")) * 86400);
  // `to` is one second after `from`, so both fall in the block of 05-01 and 05-02, and the
  // exclusive end is the start of 05-03.
  EXPECT_EQ(source.to, day_number(*parse_date_text("2024-05-03")) * 86400);
}

TEST(HkHistoryContext, RefusesContextsOutsideTheHkRead) {
  std::int64_t from = hk_time("2024-05-02", 9, 15);
  auto ok = hk_context("15", from, from, 1);
  EXPECT_TRUE(validate_hk_history_context(ok));  // an empty window is allowed
  // Each copy breaks one field of a context just shown to pass, so that field alone causes the
  // refusal.
  std::vector<FuturesReadContext> bad(6, ok);
  bad[0].to = from - 1;
  bad[1].countback = 0;
  bad[2].countback = 50001;
  bad[3].target.price_mode = PriceMode::kBackAdjusted;
  bad[4].window_contract = "orv_countback_v1";
  bad[5].target.canonical = "future:HKEX:HSI1";
  for (const auto& c : bad) EXPECT_EQ(validate_hk_history_context(c).error().code, "hk_history_context_invalid");
  auto derived = ok;
  // The text is not a native resolution but the other fields pass, so the parser's own code comes
  // through.
  derived.target.resolution = "5m";
  EXPECT_EQ(validate_hk_history_context(derived).error().code, "derived_edge_not_allowed");
}

TEST(HkHistoryContext, PlanAnswersBothContextsAndTheProfile) {
  auto context = hk_context("30", hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 12, 0), 10);
  auto plan = plan_hk_server_history(context);
  ASSERT_TRUE(plan);
  EXPECT_EQ(write_json(plan->as_object().at("profile")), "\"hk-index-futures-v1\"");
  EXPECT_FALSE(plan->as_object().at("context").as_object().contains("plan_revision"));
  EXPECT_EQ(plan->as_object().at("source_context").as_object().at("target").as_object().at("resolution").as_string(),
            "15");
  std::string text = write_json(*plan);
  // The quotes in the search text keep "context" from matching inside "source_context".
  EXPECT_LT(text.find("\"context\""), text.find("\"profile\""));
  EXPECT_LT(text.find("\"profile\""), text.find("\"source_context\""));
  context.target.canonical = "future:HKEX:MHI0";
  context.target.price_mode = PriceMode::kBackAdjusted;
  EXPECT_EQ(plan_hk_server_history(context).error().code, "hk_history_context_invalid");
}

}  // namespace
}  // namespace cme
