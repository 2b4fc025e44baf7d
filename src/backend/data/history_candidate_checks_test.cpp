#include "backend/data/history_candidate_checks.hpp"

#include <gtest/gtest.h>

namespace orv::history {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1781000000;

TEST(HistoryCandidateChecks, DropNullTurnover) {
  struct Case {
    json turnover;
    bool kept;
  };
  for (const auto& [turnover, kept] : std::vector<Case>{{json::array({nullptr, nullptr}), false},
                                                         {json::array({nullptr, 1.2}), true},
                                                         {json::array(), false},
                                                         {json("x"), true}}) {
    json p = {{"s", "ok"}, {"turnover", turnover}};
    EXPECT_EQ(drop_null_turnover(p).contains("turnover"), kept) << turnover.dump();
  }
  EXPECT_EQ(no_data_marker_payload().dump(), R"({"noData":true,"s":"no_data"})");
}

TEST(HistoryCandidateChecks, InsufficientCoverageFailureOnlyForHistoricalRequests) {
  const std::string prefix(kInsufficientCoveragePrefix);
  ASSERT_EQ(prefix.size(), 51u);
  json bare = {{"candidate_error", prefix}};
  json full = {{"candidate_error", prefix + " rows=3 required=300"}};
  EXPECT_TRUE(is_insufficient_coverage_failure(kNow - 2 * 86400, bare, kNow));
  EXPECT_TRUE(is_insufficient_coverage_failure(kNow - 2 * 86400, full, kNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(kNow - 3600, full, kNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(0, full, kNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(kNow - 2 * 86400, {{"candidate_error", "pytdx_sidecar_empty"}}, kNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(kNow - 2 * 86400, nullptr, kNow));
}

TEST(HistoryCandidateChecks, ServableNeedsLabelStatusAndAValidWindow) {
  HistoryQuery q;
  q.resolution = "1D";
  q.from = 1000;
  q.to = 5000;
  q.countback = 2;
  HistoryCandidate c;
  c.label = "pytdx_sidecar_native_history_qfq_shadow";
  HistoryBar b;
  b.t = 2000;
  b.open = b.high = b.low = b.close = 1;
  b.volume = 1;
  json ok = udf_history_payload_writer({b}, std::nullopt);
  EXPECT_TRUE(is_servable_candidate(q, c, ok, "pytdx_sidecar_native_history", kNow));
  EXPECT_FALSE(is_servable_candidate(q, c, ok, "server_package", kNow));
  EXPECT_TRUE(is_servable_candidate(q, c, no_data_marker_payload(), "pytdx_sidecar_native_history", kNow));
  EXPECT_FALSE(is_servable_candidate(q, c, udf_error_reply("x"), "pytdx_sidecar_native_history", kNow));
  HistoryBar late = b;
  late.t = 9000;  // after `to`
  EXPECT_FALSE(is_servable_candidate(q, c, udf_history_payload_writer({b, late}, {}), "pytdx", kNow));
  c.error = "boom";
  EXPECT_FALSE(is_servable_candidate(q, c, ok, "pytdx_sidecar_native_history", kNow));
}

}  // namespace
}  // namespace orv::history
