#include "derive/handoff_base_days.hpp"

#include <gtest/gtest.h>

#include "derive/calendar_test_support.hpp"

#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

using testing::china_instant;

SourceRow handoff_row(std::int64_t t, std::int32_t day, double open, double close, std::int64_t volume, std::int64_t oi) {
  return SourceRow{t, open, std::max(open, close) + 1, std::min(open, close) - 1, close, volume, oi, day};
}

// Handoff rows of 2025-09-22 (volumes 0, 5, 0) and 2025-09-23, and the
// complete daily row of 2025-09-24.
DerivationInput handoff(const std::string& resolution) {
  DerivationInput in;
  in.canonical = "future:XSGE:RB2510";
  in.resolution = resolution;
  in.rows = {handoff_row(china_instant("2025-09-22", 9, 1), 20250922, 100, 101, 0, 7),
             handoff_row(china_instant("2025-09-22", 9, 2), 20250922, 102, 103, 5, 8),
             handoff_row(china_instant("2025-09-22", 9, 3), 20250922, 104, 105, 0, 9),
             handoff_row(china_instant("2025-09-23", 9, 1), 20250923, 110, 111, 3, 10)};
  in.precompleted_daily_rows = {handoff_row(china_instant("2025-09-24", 15, 0), 20250924, 120, 121, 30, 11)};
  in.generation = "gen-1";
  in.manifest_sha256 = std::string(64, 'e');
  in.through_trading_date = "2025-09-24";
  in.rule_sha256 = embedded_rules_identity_current();
  in.calendar_sha256 = embedded_calendar_identity();
  in.request_to = china_instant("2026-01-01", 0, 0);
  in.instrument_first_trading_date = 20250922;
  in.instrument_terminal_trading_date = 20251231;
  in.selected_first_trading_date = 20250922;
  in.selected_last_trading_date = 20250924;
  return in;
}

TEST(HandoffBaseDays, FoldsHandoffRowsIntoDailyRows) {
  Result<JsonValue> got = derive_handoff_base_days(handoff("1D"));
  ASSERT_TRUE(got) << got.error().code;
  const JsonValue::Object& o = got->as_object();
  EXPECT_EQ(write_json(o.at("t")), "[" + std::to_string(china_instant("2025-09-22", 9, 3)) + "," +
                                       std::to_string(china_instant("2025-09-23", 9, 1)) + "," +
                                       std::to_string(china_instant("2025-09-24", 15, 0)) + "]");
  // The traded handoff_row (volume 5) gives the prices, high and low too (the
  // untraded rows around it reach 106 and 99); t and open interest come from
  // the day's last row; the volume is the day's sum.
  EXPECT_EQ(write_json(o.at("o")), "[102.0,110.0,120.0]");
  EXPECT_EQ(write_json(o.at("h")), "[104.0,112.0,122.0]");
  EXPECT_EQ(write_json(o.at("l")), "[101.0,109.0,119.0]");
  EXPECT_EQ(write_json(o.at("c")), "[103.0,111.0,121.0]");
  EXPECT_EQ(write_json(o.at("v")), "[5,3,30]");
  EXPECT_EQ(write_json(o.at("oi")), "[9,10,11]");
  EXPECT_EQ(write_json(o.at("td")), "[20250922,20250923,20250924]");
}

// Handoff days that reach the embedded calendars' last day (2026-12-31) are
// derived; the next open day after it is unknown (null).
TEST(HandoffBaseDays, DerivesHandoffDaysThatReachTheCalendarsLastDay) {
  for (const char* resolution : {"2D", "1W", "1M"}) {
    SCOPED_TRACE(resolution);
    DerivationInput in = handoff(resolution);
    in.rows = {handoff_row(china_instant("2026-12-30", 9, 1), 20261230, 100, 101, 2, 7),
               handoff_row(china_instant("2026-12-30", 14, 59), 20261230, 102, 103, 5, 8),
               handoff_row(china_instant("2026-12-31", 14, 59), 20261231, 110, 111, 3, 10)};
    in.precompleted_daily_rows = {handoff_row(china_instant("2026-12-29", 15, 0), 20261229, 120, 121, 30, 11)};
    in.through_trading_date = "2026-12-31";
    in.request_to = china_instant("2027-01-01", 0, 0);
    in.instrument_first_trading_date = in.selected_first_trading_date = 20261229;
    in.instrument_terminal_trading_date = 20270630;
    in.selected_last_trading_date = 20261231;
    Result<JsonValue> got = derive_handoff_base_days(std::move(in));
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(got->as_object().at("s").as_string(), "ok");
    EXPECT_TRUE(got->as_object().at("ov_futures_history").as_object().at("next_open_trading_date").is_null());
  }
}

TEST(HandoffBaseDays, DerivesOtherResolutionsAndRefusesBadRows) {
  reset_realtime_executor_for_testing();
  Result<JsonValue> two_days = derive_handoff_base_days(handoff("2D"));
  ASSERT_TRUE(two_days) << two_days.error().code;
  EXPECT_EQ(two_days->as_object().at("s").as_string(), "ok");

  DerivationInput minutes = handoff("5");
  minutes.precompleted_daily_rows.clear();
  minutes.through_trading_date = "2025-09-23";
  minutes.selected_last_trading_date = 20250923;
  Result<JsonValue> five = derive_handoff_base_days(std::move(minutes));
  ASSERT_TRUE(five) << five.error().code;
  EXPECT_EQ(five->as_object().at("ov_futures_history").as_object().at("realtime_base_resolution").as_string(), "1");
  reset_realtime_executor_for_testing();
  // Any unsigned 16-bit decimal text takes the one-minute base, whatever its
  // leading zeros.
  for (const char* text : {"+5", "00005", "000005", "+0000000005"}) {
    DerivationInput padded = handoff(text);
    padded.precompleted_daily_rows.clear();
    padded.through_trading_date = "2025-09-23";
    padded.selected_last_trading_date = 20250923;
    Result<JsonValue> got = derive_handoff_base_days(std::move(padded));
    ASSERT_TRUE(got) << text << ": " << got.error().code;
    EXPECT_EQ(got->as_object().at("ov_futures_history").as_object().at("realtime_base_resolution").as_string(), "1")
        << text;
    reset_realtime_executor_for_testing();
  }

  struct Case {
    const char* name;
    std::string resolution;
    void (*change)(DerivationInput&);
    const char* code;
  };
  const std::vector<Case> cases = {
      {"open 0", "1D", [](DerivationInput& in) { in.rows[0].open = 0; }, "handoff_daily_row_invalid"},
      // Each volume fits; their day's sum does not.
      {"day volume past int64", "1D",
       [](DerivationInput& in) { in.rows[0].volume = in.rows[1].volume = 5'000'000'000'000'000'000; },
       "handoff_daily_row_invalid"},
      {"same t twice", "1D", [](DerivationInput& in) { in.rows[1].t = in.rows[0].t; }, "derived_base_minute_duplicate"},
      {"daily row at a built row's t", "1D",
       [](DerivationInput& in) { in.precompleted_daily_rows[0].t = in.rows[3].t; }, "futures_handoff_base_overlap"},
      {"no handoff rows", "1W", [](DerivationInput& in) { in.rows.clear(); }, "handoff_daily_rows_missing"},
      {"everything after the request", "1D", [](DerivationInput& in) { in.request_to = in.rows[0].t; }, "no_data"},
  };
  for (const Case& c : cases) {
    DerivationInput in = handoff(c.resolution);
    c.change(in);
    Result<JsonValue> got = derive_handoff_base_days(std::move(in));
    const std::string answer = got ? got->as_object().at("s").as_string() : got.error().code;
    EXPECT_EQ(answer, c.code) << c.name;
  }
}

}  // namespace
}  // namespace cme
