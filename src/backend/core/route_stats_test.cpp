/*
 * Pins the rules that turn a method and path into a statistics key, the totals a table keeps for
 * each key, and the conversion of elapsed time to milliseconds. The table tests feed records in
 * and read them back through snapshot(), which leaves the rows in place, or take(), which empties
 * them. Each builds its own table, so counts start from nothing.
 */
#include "backend/core/route_stats.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(RouteStatsTest, KeyTable) {
  // A segment of digits alone becomes :n. One that mixes in a digit becomes :x from 9 bytes, one
  // without digits from 25. Empty segments vanish, the seventh and later are cut, and percent
  // escapes stay undecoded.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/api/market/kline/42", "GET /api/market/kline/:n"},
      {"PUT", "/workspace/ws_ab12cd34ef56", "PUT /workspace/:x"},  // 15 bytes with digits
      {"GET", "/alerts/rules", "GET /alerts/rules"},
      {"GET", "/a/abcdefghijklmnopqrstuvwxy", "GET /a/:x"},  // 25 bytes, no digit
      {"GET", "/a/abcdefghijklmnopqrstuvwx", "GET /a/abcdefghijklmnopqrstuvwx"},  // 24, no digit
      {"GET", "/a/abcdefg1", "GET /a/abcdefg1"},  // 8 bytes with a digit
      {"GET", "/a/abcdefgh1", "GET /a/:x"},  // 9 bytes with a digit
      {"GET", "/quotes", "GET /quotes"},
      {"GET", "//a//b", "GET /a/b"},
      {"GET", "/a/b/c/d/e/f/g", "GET /a/b/c/d/e/f"},
      {"GET", "/", "GET /"},
      {"GET", "", "GET /"},
      {"GET", "/user_state/a%20b", "GET /user_state/a%20b"},
      {"PROPFIND", "/x/007", "PROPFIND /x/:n"},
  };
  for (const auto& [method, path, key] : cases) {
    EXPECT_EQ(route_stats_key(method, path), key) << path;
  }
}

TEST(RouteStatsTest, RecordingCountsErrorsSlowAndLatency) {
  RouteStatsTable table;
  struct Step {
    unsigned status;
    double ms;
  };
  // The sum is 10 + 1500 + 1500.5 + 2 + 0 = 3012.5.
  const Step steps[] = {{200, 10}, {399, 1500.0}, {400, 1500.5}, {404, 2}, {500, 0}};
  for (const auto& s : steps) table.record("GET /x", s.status, s.ms);
  auto rows = table.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  const RouteStat& st = rows.at("GET /x");
  EXPECT_EQ(st.count, 5u);
  EXPECT_EQ(st.errors, 3u);  // 400, 404, 500; 399 is not an error
  EXPECT_EQ(st.slow, 1u);    // 1500.5 only; 1500.0 is not slow
  EXPECT_DOUBLE_EQ(st.total_ms, 3012.5);
  EXPECT_DOUBLE_EQ(st.max_ms, 1500.5);
  // take() empties the table.
  EXPECT_EQ(table.take().size(), 1u);
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(RouteStatsTest, KeysBeyond128GoToOverflow) {
  RouteStatsTable table;
  // Fills the table with /k0 to /k127. The next two unknown keys share the overflow row, hence 129
  // rows, while /k5 already has a row and still counts there.
  for (int i = 0; i < 128; ++i) table.record("GET /k" + std::to_string(i), 200, 1);
  table.record("GET /new", 200, 1);
  table.record("GET /other", 500, 1);
  table.record("GET /k5", 200, 1);
  auto rows = table.snapshot();
  EXPECT_EQ(rows.size(), 129u);
  EXPECT_EQ(rows.count("GET /new"), 0u);
  EXPECT_EQ(rows.at(std::string(kRouteStatsOverflowKey)).count, 2u);
  EXPECT_EQ(rows.at(std::string(kRouteStatsOverflowKey)).errors, 1u);
  EXPECT_EQ(rows.at("GET /k5").count, 2u);
  // Once taken, new keys are counted afresh.
  (void)table.take();
  table.record("GET /new", 200, 1);
  EXPECT_EQ(table.snapshot().count("GET /new"), 1u);
}

TEST(RouteStatsTest, ElapsedNeverNegative) {
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(10));
  EXPECT_DOUBLE_EQ(elapsed_ms(t0, t0 + std::chrono::nanoseconds(1'500'500'000)), 1500.5);
  // The end lies one second before the start, so the raw difference of -1000 ms must come out as
  // 0.
  EXPECT_DOUBLE_EQ(elapsed_ms(t0 + std::chrono::seconds(1), t0), 0.0);
}

}  // namespace
}  // namespace orv
