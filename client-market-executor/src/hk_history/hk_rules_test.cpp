#include "hk_history/hk_rules.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "embedded_assets.hpp"

namespace cme {
namespace {

std::int64_t hk(int y, unsigned mo, unsigned d, int h, int mi) {
  return midnight_instant(*make_date(y, mo, d), kChinaOffsetSeconds) + h * 3600 + mi * 60;
}

TEST(HkRules, SessionsOfTheEmbeddedCalendar) {
  struct Case {
    const char* day;
    bool trading;
    std::size_t count;
    std::int64_t first, last;
  };
  const Case cases[] = {
      // First trading day: the night falls back to 2023-12-29 17:15 - 03:00.
      {"2024-01-02", true, 960, hk(2023, 12, 29, 17, 16), hk(2024, 1, 2, 16, 30)},
      // Previous day 2024-09-05 (09-06 closed) whose night ends at 18:35.
      {"2024-09-09", true, 80 + 375, hk(2024, 9, 5, 17, 16), hk(2024, 9, 9, 16, 30)},
      // Half day: the night before and 09:15-12:30.
      {"2024-02-09", true, 585 + 195, hk(2024, 2, 8, 17, 16), hk(2024, 2, 9, 12, 30)},
      // After the half day (and two closed days) there is no night.
      {"2024-02-14", true, 375, hk(2024, 2, 14, 9, 16), hk(2024, 2, 14, 16, 30)},
      // The 17:00 night start applies from a previous day of 2026-07-20 on.
      {"2026-07-21", true, 975, hk(2026, 7, 20, 17, 1), hk(2026, 7, 21, 16, 30)},
      {"2026-07-20", true, 960, hk(2026, 7, 17, 17, 16), hk(2026, 7, 20, 16, 30)},
      {"2024-01-06", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    auto s = resolve_hk_trading_session("future:HKEX:HSI0", c.day);
    ASSERT_TRUE(s) << session_error_name(s.error());
    EXPECT_EQ(s->profile_id, "hk-index-futures-v1");
    EXPECT_EQ(s->is_trading_day, c.trading);
    ASSERT_EQ(s->minute_ends.size(), c.count);
    EXPECT_EQ(s->identity, embedded_hk_rule_identity());
    if (!c.count) continue;
    EXPECT_EQ(s->minute_ends.front(), c.first);
    EXPECT_EQ(s->minute_ends.back(), c.last);
  }
  EXPECT_EQ(resolve_hk_trading_session("future:HKEX:HSI0", "2024-01-02")->minute_ends.front(),
            1703841360);  // 2023-12-29 09:16 UTC
}

TEST(HkRules, RefusalsProfilesAndSuppliedRules) {
  struct Case {
    const char* canonical;
    const char* day;
    const char* kind;
  };
  const Case cases[] = {{"future:HKEX:HSI0", "2023-12-29", "CalendarUnavailable"},
                        {"future:HKEX:MHI0", "2028-01-03", "CalendarUnavailable"},
                        {"future:HKEX:HSI0", "2024-1-2", "DateInvalid"},
                        {"future:HKEX:HSI1", "2024-01-02", "CanonicalInvalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(session_error_name(resolve_hk_trading_session(c.canonical, c.day).error()), c.kind);
  }
  const auto identity = embedded_hk_rule_identity();
  EXPECT_EQ(identity.rules_sha256, sha256_hex(embedded::hk_index_futures_rules()));
  EXPECT_EQ(identity.calendar_sha256, identity.rules_sha256);
  EXPECT_EQ(hk_rules_half_days().size(), 12u);
  EXPECT_EQ(hk_rules_half_days().front(), "2024-02-09");

  auto mhi = futures_source_profile("future:HKEX:MHI0").value();
  EXPECT_EQ(mhi.minute_category, 7);
  EXPECT_EQ(mhi.daily_category, 9);
  EXPECT_EQ(mhi.volume_unit, "unknown");
  auto cn = futures_source_profile("future:XSGE:RB2510").value();
  EXPECT_EQ(cn.minute_category, 8);
  EXPECT_EQ(cn.daily_category, 4);
  EXPECT_EQ(cn.volume_unit, "lot");
  EXPECT_FALSE(futures_source_profile("equity:XNAS:AAPL"));

  const std::string minimal = R"({"calendar":{"valid_from":"2024-01-01","valid_through":"2024-12-31",
    "previous_open_before_valid_from":"2023-12-29","closed_dates":[],"half_days":[]},
    "day_sessions":[["09:15","12:00"]],"half_day_session":["09:15","12:30"],
    "night_sessions":[{"effective_from":"2024-06-01","start":"17:15","end":"03:00"}],
    "categories":{"1":7},"minute_source_contract":"m","daily_source_contract":"d"})";
  auto rules = read_hk_rules(minimal);
  ASSERT_TRUE(rules) << rules.error().detail;
  EXPECT_TRUE(rules->night_session_overrides.empty());
  EXPECT_TRUE(rules->night_suspended_dates.empty());
  // No night session is effective before 2024-06-01.
  EXPECT_EQ(session_error_name(hk_session_context(*rules, identity, "future:HKEX:HSI0", "2024-03-05").error()),
            "RuleUnavailable");
  std::string three = minimal;
  three.replace(three.find(R"(["09:15","12:30"])"), 17, R"(["09:15","12:30","13:00"])");
  EXPECT_FALSE(read_hk_rules(three));
}

}  // namespace
}  // namespace cme
