/*
 * Checks the boundary table and the package predicates with queries built from raw query strings
 * and payloads parsed from JSON text. The tests use local tables rather than the process-wide one,
 * pass in a fixed clock, and override ORV_USE_DATA_SERVER_PACKAGES where the outcome depends on
 * it.
 */
#include "backend/history/history_boundary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

constexpr int64_t kBoundaryNow = 1'718'000'000;  // June 2024

HistoryQuery request(const std::string& raw) { return parse_history_query(raw); }

TEST(HistoryBoundary, KeysAndRecordsOnlyMoveDown) {
  EXPECT_EQ(symbol_resolution_key(request("symbol=%20sz000001%20&resolution=%201D%20")), "SZ000001|1D");
  HistoryBoundaryTable table;
  HistoryQuery q = request("symbol=sh600000&resolution=15");
  // The order matters: 1800000000 after 1600000000 would expose a plain overwrite, and 0 and -5
  // would win a minimum that had no lower limit.
  for (int64_t t : {1700000000ll, 1600000000ll, 1800000000ll, 0ll, -5ll}) table.record(q, t);
  EXPECT_EQ(table.get(q), 1600000000);
  EXPECT_EQ(table.get(request("symbol=SH600000&resolution=15")), 1600000000);
  EXPECT_EQ(table.get(request("symbol=SH600000&resolution=30")), std::nullopt);
}

TEST(HistoryBoundary, UpdateAfterAServedPayload) {
  // The "no_data" cases go through eligible_for_server_packages, which reads this variable; a
  // setting of "off" would leave the first of them without a boundary.
  env::ScopedOverride packages({{"ORV_USE_DATA_SERVER_PACKAGES", std::nullopt}});
  const json exhausted = {{"native_history_source_exhausted", true}};
  const json none = json::object();
  struct Case {
    std::string query;
    // None leaves the table empty. The third case shows that an "ok" payload alone then creates no
    // entry, although the first case lowers 1500 to 1000.
    std::optional<int64_t> stored;  // boundary before the update
    std::string payload;
    // With the exhausted flag, from=10 lies before the first bar at 50, so 50 is recorded; the
    // "TDX." case with countback=2 got both bars it asked for and records nothing.
    json diagnostics;
    std::optional<int64_t> after;
    bool line;
  } cases[] = {
      {"symbol=600000&resolution=1D", 1500, R"({"s":"ok","t":[1000,2000]})", none, 1000, true},
      {"symbol=600000&resolution=1D", 500, R"({"s":"ok","t":[1000]})", none, 500, false},
      {"symbol=600000&resolution=1D", std::nullopt, R"({"s":"ok","t":[1000]})", none, std::nullopt, false},
      {"symbol=600000&resolution=1D", 1500, R"({"s":"ok","t":[1000.0]})", none, 1500, false},
      {"symbol=600000&resolution=15&to=1700000000", std::nullopt, R"({"s":"no_data","nextTime":1710000000})", none,
       1710000000, false},
      {"symbol=600000&resolution=15&to=1720000000", std::nullopt, R"({"s":"no_data","nextTime":1710000000})", none,
       std::nullopt, false},
      {"symbol=600000&resolution=1D&from=10", std::nullopt, R"({"s":"ok","t":[50,60]})", exhausted, 50, false},
      {"symbol=TDX.880001&resolution=1D&from=10&countback=2", std::nullopt, R"({"s":"ok","t":[50,60]})", exhausted,
       std::nullopt, false},
      {"symbol=TDX.880001&resolution=1D&from=10&countback=3", std::nullopt, R"({"s":"ok","t":[50,60]})", exhausted,
       50, false},
  };
  for (const Case& c : cases) {
    // Several cases share the same symbol and resolution, so a time left over from one would
    // change the result of the next.
    HistoryBoundaryTable table;
    HistoryQuery q = request(c.query);
    if (c.stored) table.record(q, *c.stored);
    auto line = table.update(q, json::parse(c.payload), c.diagnostics, kBoundaryNow);
    EXPECT_EQ(table.get(q), c.after) << c.query << " " << c.payload;
    EXPECT_EQ(line.has_value(), c.line) << c.query;
  }
  HistoryBoundaryTable table;
  // %0A puts a newline inside the symbol; the expected text shows it as \x0a, which keeps the
  // correction on one line.
  HistoryQuery odd = request("symbol=60%0A0000&resolution=1D");
  table.record(odd, 1500);
  EXPECT_EQ(table.update(odd, json::parse(R"({"s":"ok","t":[1000]})"), none, kBoundaryNow),
            "tdx_history_boundary_corrected symbol=60\\x0a0000 resolution=1D previous=1500 first=1000\n");
}

TEST(HistoryBoundary, ServerPackageEligibility) {
  struct Case {
    std::optional<std::string> setting;
    std::string query;
    bool eligible;
  } cases[] = {
      {std::nullopt, "resolution=15&to=1", true},   {"off", "resolution=15&to=1", false},
      {"OFF", "resolution=15&to=1", true},          {" off", "resolution=15&to=1", true},
      {std::nullopt, "resolution=15", false},       {std::nullopt, "resolution=1D&to=1", false},
      {std::nullopt, "resolution=45&to=1", true},   {std::nullopt, "resolution=60&to=1&price_mode=hfq", false},
      {std::nullopt, "resolution=60&to=1&price_mode=%20QFQ", true},
  };
  for (const Case& c : cases) {
    env::ScopedOverride setting({{"ORV_USE_DATA_SERVER_PACKAGES", c.setting}});
    EXPECT_EQ(eligible_for_server_packages(request(c.query)), c.eligible) << c.query;
  }
  struct Base {
    const char* resolution;
    // None for 60 and 5 because they are not custom periods; "-15" parses but is not positive, "+"
    // has no digits left and "1D" has trailing text.
    std::optional<std::string> base;
  } bases[] = {{"45", "15"}, {"90", "30"}, {"120", "60"}, {"240", "60"}, {"60", std::nullopt},
               {"5", std::nullopt}, {"0", std::nullopt}, {"-15", std::nullopt}, {"+", std::nullopt},
               {"1D", std::nullopt}};
  for (const Base& b : bases) EXPECT_EQ(custom_minute_base_resolution(b.resolution), b.base) << b.resolution;
  EXPECT_EQ(current_year_start_china(kBoundaryNow), 1704038400);           // 2024-01-01 00:00 +08:00
  EXPECT_EQ(current_year_start_china(1704038400 - 1), 1672502400);  // still 2023 in UTC+8
  // 1000 + 2592000 is 2593000 and the first bar must be later than that, so one second decides
  // between these two checks.
  EXPECT_TRUE(payload_starts_after_gap(1000, json::parse(R"({"t":[2593001]})"), kBoundaryNow));
  EXPECT_FALSE(payload_starts_after_gap(1000, json::parse(R"({"t":[2593000]})"), kBoundaryNow));
  // One bar is fewer than the countback of 5; only the request mode makes the answer false.
  EXPECT_FALSE(payload_short_of_countback(request("countback=5&orv_request_mode=interval_current"),
                                          json::parse(R"({"t":[1]})")));
}

}  // namespace
}  // namespace orv::history
