#include "derive/session/session_engine.hpp"

#include <gtest/gtest.h>

#include "authority/rule_stores.hpp"
#include "hk_history/hk_rules.hpp"
#include "json_value.hpp"

namespace cme {
namespace {

std::int64_t session_cn(int y, unsigned mo, unsigned d, int h, int mi) {
  return midnight_instant(*make_date(y, mo, d), kChinaOffsetSeconds) + h * 3600 + mi * 60;
}

class SessionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_rule_stores_for_testing();
    engine_ = load_default_session_engine().value();
  }
  void TearDown() override { reset_rule_stores_for_testing(); }
  SessionResult<TradingSession> resolve(const char* canonical, const char* day) {
    return resolve_trading_session(engine_, canonical, day);
  }
  SessionEngine engine_;
};

TEST_F(SessionEngineTest, MinuteEndsOfProfilesAndCalendar) {
  struct Case {
    const char* canonical;
    const char* day;
    const char* profile;
    bool trading;
    std::size_t count;
    std::int64_t first, last;
  };
  const Case cases[] = {
      {"future:XSGE:RB2510", "2025-12-01", "cn-futures-product-night-2300-v1", true, 345,
       session_cn(2025, 11, 28, 21, 1), session_cn(2025, 12, 1, 15, 0)},
      {"future:XSGE:AU2512", "2025-12-01", "cn-futures-product-night-0230-v1", true, 555,
       session_cn(2025, 11, 28, 21, 1), session_cn(2025, 12, 1, 15, 0)},
      // The evening before (2025-09-30) has no night session: day minutes only.
      {"future:XSGE:RB2510", "2025-10-09", "cn-futures-product-night-2300-v1", true, 225,
       session_cn(2025, 10, 9, 9, 1), session_cn(2025, 10, 9, 15, 0)},
      {"future:XSGE:RB2510", "2025-11-29", "cn-futures-product-night-2300-v1", false, 0, 0, 0},
      {"future:CCFX:IF2512", "2025-12-01", "cn-futures-cffex-index-v1", true, 240,
       session_cn(2025, 12, 1, 9, 31), session_cn(2025, 12, 1, 15, 0)},
      {"future:CCFX:T2512", "2025-12-01", "cn-futures-cffex-bond-v1", true, 255,
       session_cn(2025, 12, 1, 9, 31), session_cn(2025, 12, 1, 15, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical) + " " + c.day);
    auto s = resolve(c.canonical, c.day);
    ASSERT_TRUE(s) << session_error_name(s.error());
    EXPECT_EQ(s->profile_id, c.profile);
    EXPECT_EQ(s->is_trading_day, c.trading);
    ASSERT_EQ(s->minute_ends.size(), c.count);
    EXPECT_EQ(s->identity.rules_sha256, embedded_rules_identity_current());
    EXPECT_EQ(s->identity.calendar_sha256, embedded_calendar_identity());
    if (c.count == 0) continue;
    EXPECT_EQ(s->minute_ends.front(), c.first);
    EXPECT_EQ(s->minute_ends.back(), c.last);
  }
  // The 0230 night runs into Saturday morning.
  auto au = resolve("future:XSGE:AU2512", "2025-12-01").value();
  EXPECT_EQ(au.minute_ends[329], session_cn(2025, 11, 29, 2, 30));
}

TEST_F(SessionEngineTest, RefusalKinds) {
  struct Case {
    const char* canonical;
    const char* day;
    SessionError kind;
  };
  const Case cases[] = {
      {"future:XSGE:rb2510", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:XSGE:RB", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:XSGE:RB2510A", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:SHFE:RB2510", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:HKEX:HSI1", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:XSGE:RBRBRBRBRB1234567", "2025-12-01", SessionError::kCanonicalInvalid},
      {"future:XSGE:RB2510", "2025-9-1", SessionError::kDateInvalid},
      {"future:XSGE:RB2510", "2025-12-1", SessionError::kDateInvalid},
      {"future:XSGE:RB2510", "2025-09-16", SessionError::kRuleUnavailable},
      {"future:XSGE:RB2510", "2027-01-04", SessionError::kCalendarUnavailable},
      {"future:XSGE:RB2510", "2020-12-31", SessionError::kCalendarUnavailable},
      {"future:XGFE:LI2601", "2026-11-25", SessionError::kRuleUnavailable},
      {"future:XSGE:XX2609", "2026-08-04", SessionError::kRuleUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.canonical) + " " + c.day);
    auto s = resolve(c.canonical, c.day);
    ASSERT_FALSE(s);
    EXPECT_EQ(session_error_name(s.error()), session_error_name(c.kind));
  }
  // 16 bytes pass the grammar; the key is simply not assigned.
  EXPECT_EQ(session_error_name(resolve("future:XSGE:RBRBRBRBRB123456", "2025-12-01").error()), "RuleUnavailable");
  EXPECT_TRUE(resolve("future:XGFE:LI2601", "2026-11-26"));
}

TEST_F(SessionEngineTest, CatalogBindingsAndFirstListingDay) {
  ASSERT_TRUE(bind_catalog_profile("future:XGFE:LI2601", "cn-futures-product-day-v1", "2026-08-03"));
  ASSERT_TRUE(bind_catalog_profile("future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-03"));
  const SessionEngine fresh = load_default_session_engine().value();
  auto li = resolve_trading_session(fresh, "future:XGFE:LI2601", "2026-08-03");
  ASSERT_TRUE(li);
  EXPECT_EQ(li->minute_ends.size(), 225u);
  EXPECT_EQ(session_error_name(resolve_trading_session(fresh, "future:XGFE:LI2601", "2026-07-31").error()),
            "RuleUnavailable");
  EXPECT_TRUE(resolve_trading_session(fresh, "future:XGFE:LI2601", "2026-11-26"));
  EXPECT_EQ(resolve_trading_session(fresh, "future:XSGE:XX2609", "2026-08-03")->minute_ends.size(), 225u);
  EXPECT_EQ(resolve_trading_session(fresh, "future:XSGE:XX2609", "2026-08-04")->minute_ends.size(), 345u);
}

TEST_F(SessionEngineTest, BucketsCountEffectiveMinutes) {
  auto day = resolve("future:XDCE:JD2601", "2025-12-01").value();  // product-day profile
  ASSERT_EQ(day.minute_ends.size(), 225u);
  struct Case {
    std::int64_t t;
    std::uint32_t n;
    std::optional<std::int64_t> end, start;
  };
  const Case cases[] = {
      {session_cn(2025, 12, 1, 10, 5), 30, session_cn(2025, 12, 1, 10, 45), session_cn(2025, 12, 1, 10, 0)},
      {session_cn(2025, 12, 1, 10, 40), 30, session_cn(2025, 12, 1, 10, 45), session_cn(2025, 12, 1, 10, 0)},
      {session_cn(2025, 12, 1, 14, 50), 30, session_cn(2025, 12, 1, 15, 0), session_cn(2025, 12, 1, 14, 45)},
      {session_cn(2025, 12, 1, 9, 1), 1, session_cn(2025, 12, 1, 9, 1), session_cn(2025, 12, 1, 9, 0)},
      {session_cn(2025, 12, 1, 12, 0), 30, std::nullopt, std::nullopt},  // not a minute end
      {session_cn(2025, 12, 1, 10, 5), 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(session_bucket_end(day, c.t, c.n), c.end);
    EXPECT_EQ(session_bucket_start(day, c.t, c.n), c.start);
  }
  // A gap of over four hours restarts buckets only in the HK profile.
  TradingSession hk{"future:HKEX:HSI0", "2025-12-01", "hk-index-futures-v1", {}, true, {}};
  for (int i = 1; i <= 3; ++i) hk.minute_ends.push_back(1000 + 60 * i);
  for (int i = 1; i <= 3; ++i) hk.minute_ends.push_back(1180 + 14401 + 60 * i);
  EXPECT_EQ(session_bucket_end(hk, 1060, 5), 1180);
  EXPECT_EQ(session_bucket_start(hk, 1180 + 14401 + 60, 5), 1180 + 14401);
  TradingSession other = hk;
  other.profile_id = "cn-futures-product-day-v1";
  EXPECT_EQ(session_bucket_end(other, 1060, 5), 1180 + 14401 + 120);
}

TEST_F(SessionEngineTest, IdentityPairsHelpersAndAnswer) {
  const RuleIdentity hk = embedded_hk_rule_identity();
  auto by_hk = session_engine_for_identity(hk.rules_sha256, hk.calendar_sha256).value();
  EXPECT_EQ(by_hk.identity.rules_sha256, embedded_rules_identity_current());
  auto depth = session_engine_for_identity(embedded_rules_identity_previous(), embedded_calendar_depth_identity());
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->identity.calendar_sha256, embedded_calendar_depth_identity());
  EXPECT_EQ(session_error_name(session_engine_for_identity("00", embedded_calendar_identity()).error()),
            "AssetIdentityMismatch");
  EXPECT_EQ(session_error_name(load_session_engine("{}", "{}").error()), "AssetInvalid");

  for (const char* five : {"5", "+15", "240"}) EXPECT_EQ(minute_base_period(five), 5) << five;
  for (const char* one : {"1", "7", "245", "0", "abc", ""}) EXPECT_EQ(minute_base_period(one), 1) << one;
  EXPECT_EQ(parse_futures_canonical("future:HKEX:MHI0").value(), "HKEX:MHI");

  const std::int64_t friday_night = session_cn(2025, 11, 28, 21, 30);
  const Date friday = *make_date(2025, 11, 28);
  EXPECT_FALSE(trading_day_holding_minute(engine_, "future:XSGE:RB2510", friday, friday_night, 0));
  EXPECT_EQ(trading_day_holding_minute(engine_, "future:XSGE:RB2510", friday, friday_night, 3), "2025-12-01");

  auto s = session_operation("future:CCFX:IF2512", "2025-11-29").value();
  const std::string answer = write_json(write_session_answer(s));
  EXPECT_EQ(answer, R"({"canonical_id":"future:CCFX:IF2512","identity":{"calendar_sha256":")" +
                        embedded_calendar_identity() + R"(","rules_sha256":")" + embedded_rules_identity_current() +
                        R"("},"is_trading_day":false,"minute_ends":[],"profile_id":"cn-futures-cffex-index-v1",)"
                        R"("trading_day":"2025-11-29"})");
}

}  // namespace
}  // namespace cme
