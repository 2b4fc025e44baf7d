/*
 * Checks the rules reader and the session builder against the embedded rules, small handwritten
 * rules and spoiled copies of the embedded ones. The expected counts, instants and categories come
 * from the embedded asset, so a change to that asset can require new numbers here. The helpers
 * turn Hong Kong local times into instants, supply a mutable JSON copy of the rules and produce
 * runs of day texts.
 */
#include "hk_history/hk_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "embedded_assets.hpp"

namespace cme {
namespace {

// Seconds since the epoch for a Hong Kong local time. The date is dereferenced unchecked, so it
// must be a real one.
std::int64_t hk(int y, unsigned mo, unsigned d, int h, int mi) {
  return midnight_instant(*make_date(y, mo, d), kChinaOffsetSeconds) + h * 3600 + mi * 60;
}

// Each count is the night minutes plus the day minutes, and the first instant is one minute after
// the opening because entries mark minute ends. Where the night opens at 17:00 instead of 17:15,
// the count grows from 960 to 975.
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
    // The assertion ends the test on a failure, so the dereferences below have a value.
    ASSERT_TRUE(s) << session_error_name(s.error());
    EXPECT_EQ(s->profile_id, "hk-index-futures-v1");
    EXPECT_EQ(s->is_trading_day, c.trading);
    ASSERT_EQ(s->minute_ends.size(), c.count);
    EXPECT_EQ(s->identity, embedded_hk_rule_identity());
    // A day without minutes has no front or back to read.
    if (!c.count) continue;
    EXPECT_EQ(s->minute_ends.front(), c.first);
    EXPECT_EQ(s->minute_ends.back(), c.last);
  }
  // The literal is independent of the hk helper, which shares its midnight arithmetic with the
  // code under test and could hide a common error.
  EXPECT_EQ(resolve_hk_trading_session("future:HKEX:HSI0", "2024-01-02")->minute_ends.front(),
            1703841360);  // 2023-12-29 09:16 UTC
}

// Covers the refusal kinds, the hashes, the source profiles, and rules that leave out the
// defaulted members.
TEST(HkRules, RefusalsProfilesAndSuppliedRules) {
  struct Case {
    const char* canonical;
    const char* day;
    const char* kind;
  };
  // 2023-12-29 is the day the first session's night falls back to, yet it lies outside the
  // calendar and has no session of its own. "2024-1-2" names a real day but is not in padded form.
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

  // A missing profile makes value() throw, which fails the test.
  auto mhi = futures_source_profile("future:HKEX:MHI0").value();
  EXPECT_EQ(mhi.minute_category, 7);
  EXPECT_EQ(mhi.daily_category, 9);
  EXPECT_EQ(mhi.volume_unit, "unknown");
  auto cn = futures_source_profile("future:XSGE:RB2510").value();
  EXPECT_EQ(cn.minute_category, 8);
  EXPECT_EQ(cn.daily_category, 4);
  EXPECT_EQ(cn.volume_unit, "lot");
  EXPECT_FALSE(futures_source_profile("equity:XNAS:AAPL"));

  // Leaves out the overrides and suspended dates to show that both may be absent, and starts its
  // only night session in June so that an earlier day finds none.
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
  // The 17 characters are the length of the half-day pair. The day session ends at 12:00, so the
  // search cannot match it by mistake.
  three.replace(three.find(R"(["09:15","12:30"])"), 17, R"(["09:15","12:30","13:00"])");
  EXPECT_FALSE(read_hk_rules(three));
}

// The embedded rules as a JSON value to mutate.
nlohmann::json embedded_rules_json() { return nlohmann::json::parse(embedded::hk_index_futures_rules()); }

// `n` consecutive day texts from 2024-01-01 on.
nlohmann::json day_texts(std::size_t n) {
  // The days are consecutive with weekends included, so the texts are distinct and already
  // ascending.
  nlohmann::json out = nlohmann::json::array();
  const std::int64_t first = day_number(*make_date(2024, 1, 1));
  for (std::size_t i = 0; i < n; ++i) out.push_back(format_date_text(date_at(first + static_cast<std::int64_t>(i))));
  return out;
}

// Spoils one thing at a time and expects the refusal to name it, then reads rules close to the
// limits.
TEST(HkRules, SuppliedRulesAreBoundedAndTheirWindowsOrdered) {
  using nlohmann::json;
  // Shows that the unspoiled copy reads, so a refusal below comes from the change made to it.
  ASSERT_TRUE(read_hk_rules(embedded_rules_json().dump()));
  struct Case {
    const char* what;
    const char* why;  // the reason the refusal names
    std::function<void(json&)> spoil;
  };
  const auto days = [](const char* pairs) { return json::parse(pairs); };
  // The reasons depend on the order of the checks: 10,000 sessions from 09:15 to 09:15 are also
  // out of order, but sizes are tested first, so "too many" is expected.
  const Case cases[] = {
      {"17 day sessions", "too many",
       [](json& r) {
         r["day_sessions"] = json::array();
         for (int i = 0; i < 17; ++i) {
           // Gives 09:10 to 09:11 up to 09:42 to 09:43, ascending and apart, so nothing but the
           // number of sessions is at fault.
           r["day_sessions"].push_back({"09:" + std::to_string(10 + 2 * i), "09:" + std::to_string(11 + 2 * i)});
         }
       }},
      {"10,000 day sessions of 24 hours", "too many",
       [](json& r) { r["day_sessions"] = json(10000, json::array({"09:15", "09:15"})); }},
      {"65 night sessions", "too many",
       [](json& r) {
         r["night_sessions"] = json::array();
         for (const json& d : day_texts(65)) {
           // Each night is well formed on its own, which leaves the count as the sole reason to
           // refuse.
           r["night_sessions"].push_back({{"effective_from", d}, {"start", "17:15"}, {"end", "03:00"}});
         }
       }},
      {"8,193 closed dates", "too many", [](json& r) { r["calendar"]["closed_dates"] = day_texts(8193); }},
      {"8,193 half days", "too many", [](json& r) { r["calendar"]["half_days"] = day_texts(8193); }},
      {"8,193 suspended nights", "too many", [](json& r) { r["night_suspended_dates"] = day_texts(8193); }},
      {"8,193 night overrides", "too many",
       [](json& r) {
         for (const json& d : day_texts(8193)) r["night_session_overrides"][d.get<std::string>()] = {{"end", "18:00"}};
       }},
      {"a calendar from 1900", "twenty years", [](json& r) { r["calendar"]["valid_from"] = "1900-01-01"; }},
      {"a calendar ending before it starts", "calendar range",
       [](json& r) { r["calendar"]["valid_through"] = "2023-12-31"; }},
      {"a calendar start that does not read", "calendar range",
       [](json& r) { r["calendar"]["valid_from"] = "2024-1-1"; }},
      {"day sessions out of order", "day sessions out of order",
       [&](json& r) { r["day_sessions"] = days(R"([["13:00","16:30"],["09:15","12:00"]])"); }},
      {"day sessions overlapping", "day sessions out of order",
       [&](json& r) { r["day_sessions"] = days(R"([["09:15","12:00"],["11:00","16:30"]])"); }},
      {"a day session across midnight", "day sessions out of order",
       [&](json& r) { r["day_sessions"] = days(R"([["23:00","01:00"]])"); }},
      {"a day session of 24 hours", "day sessions out of order",
       [&](json& r) { r["day_sessions"] = days(R"([["09:15","09:15"]])"); }},
      {"a half-day session backwards", "half-day", [](json& r) { r["half_day_session"] = {"12:30", "09:15"}; }},
      {"a night into the next morning's session", "night session overlapping",
       [](json& r) { r["night_sessions"][0]["end"] = "10:00"; }},
      {"a night before the day sessions end", "night session overlapping",
       [](json& r) { r["night_sessions"][1]["start"] = "16:00"; }},
      {"an override into the next morning's session", "night override",
       [](json& r) { r["night_session_overrides"]["2024-09-05"]["end"] = "09:30"; }},
      {"a session time that does not read", "session time",
       [](json& r) { r["night_sessions"][0]["start"] = "5:15pm"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from reaching the next.
    json rules = embedded_rules_json();
    c.spoil(rules);
    auto read = read_hk_rules(rules.dump());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().code, "json_invalid") << c.what;
    // Matching the reason as well as the code catches a case that is refused by some other check
    // than the one it is meant for.
    EXPECT_NE(read.error().detail.find(c.why), std::string::npos) << c.what << ": " << read.error().detail;
  }
  // At the bounds the rules still read.
  json wide = embedded_rules_json();
  // The calendar now spans at most 7,304 days against a limit of 7,320, and the closed dates hold
  // exactly the 8,192 entries allowed.
  wide["calendar"]["valid_through"] = "2043-12-31";
  wide["calendar"]["closed_dates"] = day_texts(8192);
  EXPECT_TRUE(read_hk_rules(wide.dump()));
}

// Compares shuffled rules with the embedded ones day by day, so a date list left unsorted would
// show up as a differing session.
TEST(HkRules, DateListsInAnyOrderGiveTheSameSessions) {
  nlohmann::json rules = embedded_rules_json();
  for (const char* list : {"closed_dates", "half_days"}) {
    auto& dates = rules["calendar"][list];
    // Reversed lists would defeat the binary search unless the reader sorts them.
    std::reverse(dates.begin(), dates.end());
  }
  // Given in descending order on purpose, so this list needs sorting too.
  rules["night_suspended_dates"] = {"2025-06-02", "2024-06-03"};
  auto read = read_hk_rules(rules.dump());
  ASSERT_TRUE(read) << read.error().detail;
  const RuleIdentity identity = embedded_hk_rule_identity();
  const std::int64_t first = day_number(*make_date(2024, 1, 1));
  // Runs from 2024-01-02 through 2026-01-01, which takes in the trading days after both suspended
  // nights.
  for (std::int64_t d = first + 1; d < first + 2 * 366; ++d) {
    const std::string day = format_date_text(date_at(d));
    SCOPED_TRACE(day);
    auto want = resolve_hk_trading_session("future:HKEX:HSI0", day);
    auto got = hk_session_context(*read, identity, "future:HKEX:HSI0", day);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->is_trading_day, want->is_trading_day);
    // The suspended nights drop the evening before the next trading day.
    const bool suspended = day == "2024-06-04" || day == "2025-06-03";
    if (suspended) {
      // The day sessions remain and the night is gone, so the session must be shorter.
      EXPECT_LT(got->minute_ends.size(), want->minute_ends.size());
    } else {
      EXPECT_EQ(got->minute_ends, want->minute_ends);
    }
  }
}

}  // namespace
}  // namespace cme
