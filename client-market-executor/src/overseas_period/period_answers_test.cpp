#include "overseas_period/period_answers.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cme {
namespace {

TEST(PeriodAnswers, MissingAndNonFiniteAreNull) {
  const std::vector<AsharePeriodBar> bars{{5, 1.5, NAN, std::nullopt, 2.0, INFINITY, 3.0}};
  EXPECT_EQ(write_json(write_ashare_period_bars(bars)),
            R"([{"amount":3.0,"close":2.0,"high":null,"low":null,"open":1.5,"t":5,"volume":null}])");
  EXPECT_EQ(write_json(write_ashare_period_plan({"45", "15", 420, 420, -7})),
            R"({"base_countback":420,"base_from":-7,"base_resolution":"15","required_base_countback":420,)"
            R"("target_resolution":"45"})");
  EXPECT_EQ(write_json(write_ashare_index_calendar_base(std::nullopt)), "null");
  EXPECT_EQ(write_json(write_ashare_index_calendar_base(std::pair<std::string, std::int64_t>{"1W", 2})), R"(["1W",2])");
  EXPECT_EQ(write_json(write_time_pairs(std::vector<std::optional<TimePair>>{TimePair{1, 2}, std::nullopt})),
            "[[1,2],null]");
  EXPECT_EQ(write_json(write_index_grid({IndexGridEntry{1, 2, 1}, std::nullopt})), "[[1,2,1],null]");
  EXPECT_EQ(write_json(write_us_equity_calendar({{3, 4}, {1, 2}})), "[[1,2],[3,4]]");
}

}  // namespace
}  // namespace cme
