/*
 * Checks the band limits, the figures of each band and the terrain route. The first two tests call
 * the band functions on rows built in memory; the route test writes its data midway, so its
 * opening requests see no snapshot.
 */
#include "backend/sectors/block_terrain.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

TEST(BlockTerrainTest, BandBounds) {
  struct Case {
    MaybeNumber change;
    const char* band;
  } cases[] = {
      {3.0, "strong_up"}, {2.999, "up"},          {0.30001, "up"},   {0.3, "flat"},
      {-0.3, "flat"},     {-0.31, "down"},        {-3.0, "strong_down"}, {std::nullopt, "unknown"},
      {std::numeric_limits<double>::quiet_NaN(), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(terrain_bucket(c.change), c.band) << c.change.value_or(-1);
}

TEST(BlockTerrainTest, BandsCountMeansSumsAndTheFirst24) {
  std::vector<RankedBlock> rows;
  for (int i = 0; i < 30; ++i) {
    RankedBlock r;
    r.summary.block_id = "u" + std::to_string(i);
    r.summary.change_pct = 1.0 + i * 0.01;
    // Only the 15 even rows have an amount, so the total is 15 * 10 = 150 while the count stays
    // 30.
    if (i % 2 == 0) r.summary.amount = 10;
    r.rank = i + 1;
    rows.push_back(r);
  }
  // A row with neither change nor amount: it is counted as unknown, but its mean and total stay
  // null instead of 0.
  RankedBlock gap;
  gap.summary.block_id = "n";
  rows.push_back(gap);
  json bands = json::parse(build_terrain_bands(rows));
  ASSERT_EQ(bands.size(), 6u);
  EXPECT_EQ(bands[0], json::parse(R"({"avg_change_pct":null,"blocks":[],"count":0,"key":"strong_up",
      "name":"强势上涨","total_amount":null})"));
  EXPECT_EQ(bands[1]["count"], 30);
  EXPECT_EQ(bands[1]["blocks"].size(), 24u);
  EXPECT_EQ(bands[1]["blocks"][0]["block_id"], "u0");
  EXPECT_EQ(bands[1]["blocks"][23]["rank"], 24);
  // The mean covers all 30 rows, not the 24 listed: 1 + 0.01 * 14.5 = 1.145. The listed rows alone
  // would give 1.115.
  EXPECT_DOUBLE_EQ(bands[1]["avg_change_pct"].get<double>(), 1.145);
  EXPECT_EQ(bands[1]["total_amount"], 150.0);
  EXPECT_EQ(bands[5]["key"], "unknown");
  EXPECT_EQ(bands[5]["count"], 1);
  EXPECT_EQ(bands[5]["avg_change_pct"], nullptr);
  EXPECT_EQ(bands[5]["total_amount"], nullptr);
}

class BlockTerrainRouteTest : public testing::SectorRouteTest {};

TEST_F(BlockTerrainRouteTest, RankingWithBandsOr503) {
  // Nothing is written yet, so the route answers 503 itself; the empty forwarded() shows that it
  // does not turn to the sidecar.
  EXPECT_EQ(get("/market/blocks/terrain").status, 503);
  EXPECT_EQ(json::parse(get("/market/blocks/terrain").body),
            json::parse(R"({"error":"板块地形数据暂不可用","s":"error"})"));
  EXPECT_TRUE(forwarded().empty());
  write_snapshot(json::array({testing::sector_quote_row("600000", 5), testing::sector_quote_row("600001", -1)}));
  write_tdx_blocks("gn", json::array({{{"block_id", "a"}, {"name", "甲"}, {"members", json::array({"600000"})}},
                                      {{"block_id", "b"}, {"name", "乙"}, {"members", json::array({"600001"})}}}));
  // The page holds just the stronger block, at 5, which lands in band 0, while the total still
  // counts both. `force=1` does not forward here, unlike on the star map.
  auto r = get("/market/blocks/terrain?limit=1&force=1");
  ASSERT_EQ(r.status, 200) << r.body;
  json t = json::parse(r.body);
  EXPECT_EQ(t["view"], "terrain");
  EXPECT_EQ(t["total"], 2);
  EXPECT_EQ(t["data"].size(), 1u);
  EXPECT_EQ(t["bands"][0]["count"], 1);
  EXPECT_EQ(t["bands"][3]["count"], 0);  // rank 2 lies outside the page
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(get("/market/blocks/terrain?offset=x").status, 400);
}

}  // namespace
}  // namespace orv::sectors
