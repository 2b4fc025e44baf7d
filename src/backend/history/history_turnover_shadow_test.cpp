/*
 * Checks the turnover shadow from its skip gates to the full comparison, using small JSON payloads
 * and point lists built in place. The series tests pin the two calculation methods bar by bar, and
 * the last test runs a whole comparison, once matching and once blocked. Times are written as
 * multiples of a day, so that the day a bar falls on can be read from the factor. No test depends
 * on another.
 */
#include "backend/history/history_turnover_shadow.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orv::history {
namespace {

using nlohmann::json;

constexpr int64_t kTurnoverShadowDay = 86400;
constexpr int64_t kJan2 = 1704153600;  // 2024-01-02 00:00 UTC

// Each case gets one gate further than the group before it: no baseline, not ok, no turnover
// array, empty array, candidate not ok. An array as baseline has no `s` member, so it counts as
// not ok.
TEST(TurnoverShadow, SkipReasonsInOrder) {
  json ok_candidate = {{"s", "ok"}, {"t", {kJan2}}, {"v", {100}}};
  struct Case {
    std::optional<json> baseline;
    json candidate;
    std::string resolution;
    std::string reason, known_risk;
  } cases[] = {
      {std::nullopt, ok_candidate, "1D", "python_baseline_unavailable", "python_daily_turnover_source_missing"},
      {json::array(), ok_candidate, "15", "python_baseline_not_ok", "volume_div_outstanding_share"},
      {json{{"s", "no_data"}}, ok_candidate, "1W", "python_baseline_not_ok",
       "high_period_volume_div_outstanding_share_bucket"},
      {json{{"s", "ok"}, {"t", {kJan2}}}, ok_candidate, "1D", "python_baseline_has_no_turnover",
       "python_daily_turnover_source_missing"},
      {json{{"s", "ok"}, {"turnover", 1.0}}, ok_candidate, "1D", "python_baseline_has_no_turnover",
       "python_daily_turnover_source_missing"},
      {json{{"s", "ok"}, {"turnover", json::array()}}, ok_candidate, "1D", "python_baseline_turnover_empty",
       "python_daily_turnover_source_missing"},
      {json{{"s", "ok"}, {"turnover", {1.0}}}, json{{"s", "error"}}, "1D", "inproc_candidate_not_ok",
       "python_daily_turnover_source_missing"},
  };
  for (const Case& c : cases) {
    // Share and daily points are supplied in every case, which shows that they change neither the
    // reason nor the known risk of a skipped shadow.
    json shadow = turnover_shadow(c.baseline, c.candidate, c.resolution, {{0, 1e8}}, {{kJan2, 1.0}});
    // Comparing the whole object also proves that a skipped shadow carries no turnover_source,
    // comparison or inproc_payload.
    EXPECT_EQ(shadow, (json{{"status", "skipped"},
                            {"engine", "inproc-history-nullable-turnover-shadow"},
                            {"eligible", false},
                            {"resolution", c.resolution},
                            {"known_risk", c.known_risk},
                            {"takeover_allowed", false},
                            {"official_replacement_allowed", false},
                            {"replacement_blocked_reason", "history_compare_shadow_only"},
                            {"market_fetch", false},
                            {"disk_cache_write", false},
                            {"formal_history_unchanged", true},
                            {"reason", c.reason}}))
        << c.reason;
  }
}

TEST(TurnoverShadow, KnownRisk) {
  EXPECT_EQ(turnover_known_risk("1D", 3), "pytdx_daily_turnover_source_capability");
  EXPECT_EQ(turnover_known_risk("1D", 0), "python_daily_turnover_source_missing");
  for (const char* r : {"W", "M", "1W", "1M", "2D", "3M", "12M"})
    EXPECT_EQ(turnover_known_risk(r, 0), "high_period_volume_div_outstanding_share_bucket") << r;
  // "D" is not treated as "1D", and a count of 5 has no influence outside "1D".
  for (const char* r : {"15", "1", "D", "60"}) EXPECT_EQ(turnover_known_risk(r, 5), "volume_div_outstanding_share") << r;
}

TEST(TurnoverShadow, DailyMethodKeysTheUtcDay) {
  json candidate = {{"s", "ok"}, {"t", {kJan2, kJan2 + kTurnoverShadowDay, 1.5, kJan2 + 5 * kTurnoverShadowDay}}, {"v", {1, 2, 3, 4}}};
  std::vector<TurnoverPoint> daily = {{kJan2 + 3600 * 9, 1.23456},
                                      {kJan2 + kTurnoverShadowDay + 100, 2.0},
                                      {kJan2 + kTurnoverShadowDay + 200, 2.5},  // a later point of the same day wins
                                      {kJan2 + 2 * kTurnoverShadowDay, std::numeric_limits<double>::quiet_NaN()}};
  // The share point would cover these bars, yet it is ignored because daily points are present.
  auto series = build_inproc_turnover_series("1D", candidate, {{0, 1e6}}, daily);
  EXPECT_EQ(series.turnover_source, "pytdx_daily_turnover_source_capability");
  EXPECT_EQ(series.payload, (json{{"s", "ok"},
                                  {"t", {kJan2, kJan2 + kTurnoverShadowDay, 1.5, kJan2 + 5 * kTurnoverShadowDay}},
                                  {"v", {1.2346, 2.5, nullptr, nullptr}}}));
  // Without daily points a "1D" request falls back to the share method.
  EXPECT_EQ(build_inproc_turnover_series("1D", candidate, {}, {}).turnover_source, "outstanding_share_timeline");
}

// After filtering and sorting, day 10 (1e8) and day 20 (2e8) remain. Day 15 uses day 10 for 1.0,
// day 9 precedes both and gives null, and day 25 uses day 20 for 0.5. The null and text volumes
// give null, and day 10 itself counts: 3e6 / 1e8 × 100 = 3.0.
TEST(TurnoverShadow, ShareMethodUsesTheLastPointOnOrBeforeTheDay) {
  json candidate = {{"s", "ok"},
                    {"t", {15 * kTurnoverShadowDay, 9 * kTurnoverShadowDay, 25 * kTurnoverShadowDay, 15 * kTurnoverShadowDay, 15 * kTurnoverShadowDay, 10 * kTurnoverShadowDay}},
                    {"v", {1e6, 1e6, 1e6, nullptr, "1", 3e6}}};
  // Shares of 0 or below are ignored; points are sorted by day first.
  std::vector<OutstandingSharePoint> shares = {{20, 2e8}, {12, 0}, {10, 1e8}, {14, -5}};
  // The daily point of 9.0 falls on the last bar's day, but resolution "15" does not use it; that
  // bar must show 3.0.
  auto series = build_inproc_turnover_series("15", candidate, shares, {{10 * kTurnoverShadowDay, 9.0}});
  EXPECT_EQ(series.turnover_source, "outstanding_share_timeline");
  EXPECT_EQ(series.payload["v"], (json{1.0, nullptr, 0.5, nullptr, nullptr, 3.0}));
  // Two times but one volume: the second bar has nothing to divide and must become null instead of
  // reading past the array.
  json short_v = {{"s", "ok"}, {"t", {15 * kTurnoverShadowDay, 15 * kTurnoverShadowDay}}, {"v", {1e6}}};
  EXPECT_EQ(build_inproc_turnover_series("15", short_v, shares, {}).payload["v"], (json{1.0, nullptr}));
  EXPECT_EQ(build_inproc_turnover_series("15", short_v, {}, {}).payload["v"], (json{nullptr, nullptr}));
}

TEST(TurnoverShadow, EligibleComparison) {
  // The baseline's 1.00005 differs from the computed 1.0 by 0.00005, and the comparison still has
  // to call this a match.
  json baseline = {{"s", "ok"}, {"t", {10 * kTurnoverShadowDay, 20 * kTurnoverShadowDay}}, {"turnover", {1.00005, 0.5}}};
  json candidate = {{"s", "ok"}, {"t", {10 * kTurnoverShadowDay, 20 * kTurnoverShadowDay}}, {"v", {1e6, 1e6}}};
  std::vector<OutstandingSharePoint> shares = {{10, 1e8}, {20, 2e8}};
  json shadow = turnover_shadow(baseline, candidate, "15", shares, {});
  EXPECT_EQ(shadow["status"], "match");
  EXPECT_EQ(shadow["eligible"], true);
  EXPECT_EQ(shadow["takeover_allowed"], true);
  EXPECT_EQ(shadow["official_replacement_allowed"], false);
  EXPECT_EQ(shadow["turnover_source"], "outstanding_share_timeline");
  EXPECT_EQ(shadow["known_risk"], "volume_div_outstanding_share");
  EXPECT_EQ(shadow["comparison"]["reason"], "payloads match");
  EXPECT_EQ(shadow["inproc_payload"], (json{{"s", "ok"}, {"t", {10 * kTurnoverShadowDay, 20 * kTurnoverShadowDay}}, {"v", {1.0, 0.5}}}));
  // Only a skipped shadow has a top-level `reason`; here the text sits inside `comparison`.
  EXPECT_FALSE(shadow.contains("reason"));

  // A bar the shares do not cover ends in a value mismatch.
  shares = {{20, 2e8}};
  // The only point is now day 20, so the bar of day 10 becomes null against the baseline's
  // 1.00005, and the mismatch is reported at index 0.
  shadow = turnover_shadow(baseline, candidate, "15", shares, {});
  EXPECT_EQ(shadow["status"], "blocked");
  EXPECT_EQ(shadow["takeover_allowed"], false);
  EXPECT_EQ(shadow["comparison"]["issue_kind"], "value_mismatch");
  EXPECT_EQ(shadow["comparison"]["first_mismatch_index"], 0);
  EXPECT_EQ(shadow["comparison"]["first_mismatch_inproc"], nullptr);
}

}  // namespace
}  // namespace orv::history
