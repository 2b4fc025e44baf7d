#include "derive/futures_minute_session.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json_value.hpp"

namespace cme {
namespace {

const RuleProfile kIndexProfile{"cn-futures-cffex-index-v1", "2025-09-17", std::nullopt,
                         {{"09:30", "11:30", "trading_day", "", "day"}, {"13:00", "15:00", "trading_day", "", "day"}}};

TEST(FuturesMinuteSession, ChecksAndAnswer) {
  const std::int64_t t = midnight_instant(*make_date(2025, 12, 1), kChinaOffsetSeconds) + 9 * 3600 + 31 * 60;
  const std::vector<MinuteSample> rows{{t, 1, 2, 0.5, 1.5, 3, std::nullopt},
                                       {t + 60, 1.5, 2.5, 1, NAN, 4, 9.0}};
  struct Case {
    std::uint16_t n;
    std::int32_t date;
    const char* code;
  };
  const Case cases[] = {{0, 20250231, "derived_period_invalid"},     {241, 20251201, "derived_period_invalid"},
                        {5, 20250231, "derived_trading_date_invalid"}, {5, 2025131, "derived_trading_date_invalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(derive_session_minute_bars(rows, kIndexProfile, c.n, c.date).error().code, c.code);
  }
  EXPECT_TRUE(derive_session_minute_bars({}, kIndexProfile, 5, 20240229).value().empty());
  auto bars = derive_session_minute_bars(rows, kIndexProfile, 5, 20251201).value();
  EXPECT_EQ(write_json(write_futures_minute_session(bars)),
            R"([{"close":null,"first_time":)" + std::to_string(t) +
                R"(,"high":2.5,"low":0.5,"open":1.0,"open_interest":9.0,"start_offset":0,"t":)" +
                std::to_string(t + 240) + R"(,"volume":7.0}])");
}

}  // namespace
}  // namespace cme
