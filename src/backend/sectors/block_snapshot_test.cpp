#include "backend/sectors/block_snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

TEST(BlockSnapshotTest, BubbleSizeTable) {
  struct Case {
    MaybeNumber amount, float_mv, total_mv, size;
  } cases[] = {
      {10000.0, std::nullopt, std::nullopt, 100.0}, {2.0, std::nullopt, std::nullopt, 1.4142},
      {0.0, 16.0, std::nullopt, 4.0},               {std::nullopt, std::nullopt, 9.0, 3.0},
      {-5.0, 16.0, 9.0, 4.0},                       {std::nullopt, std::nullopt, std::nullopt, 0.0},
      {std::nullopt, 0.0, 9.0, 0.0},
  };
  for (const Case& c : cases) {
    BlockSummary s;
    s.amount = c.amount;
    s.float_market_value = c.float_mv;
    s.total_market_value = c.total_mv;
    EXPECT_EQ(bubble_size(s), c.size) << c.amount.value_or(-1);
  }
}

TEST(BlockSnapshotTest, MemberSamplingCuts) {
  std::vector<SnapshotQuote> quotes(130);
  for (int i = 0; i < 130; ++i) {
    quotes[i].symbol = std::to_string(600000 + i);
    quotes[i].amount = i;                 // the top by amount: 600129 downwards
    quotes[i].change_pct = (i % 2) ? i : -i;
    quotes[i].float_market_value = 1;
  }
  std::vector<const SnapshotQuote*> all;
  for (auto& q : quotes) all.push_back(&q);
  EXPECT_TRUE(sample_block_members(all, 0).empty());
  std::vector<const SnapshotQuote*> few(all.begin(), all.begin() + 30);
  EXPECT_EQ(sample_block_members(few, 64), few);
  auto sample = sample_block_members(all, 12);
  ASSERT_EQ(sample.size(), 12u);
  EXPECT_EQ(sample[0]->symbol, "600129");  // list 1 (amount, 10 taken first)
  EXPECT_EQ(sample[9]->symbol, "600120");
  EXPECT_EQ(sample[10]->symbol, "600119");  // list 2: 129, 127, ... already taken, then 119
  auto many = sample_block_members(all, 120);
  EXPECT_EQ(many.size(), 120u);
  std::set<std::string> distinct;
  for (auto* q : many) distinct.insert(q->symbol);
  EXPECT_EQ(distinct.size(), 120u);
}

class BlockSnapshotRouteTest : public testing::SectorRouteTest {
 protected:
  void SetUp() override {
    json rows = json::array(), blocks = json::array();
    for (int i = 0; i < 30; ++i) {
      const std::string code = std::to_string(600000 + i);
      rows.push_back(testing::sector_quote_row(code, i - 15, 100 + i));
      blocks.push_back({{"block_id", "b" + std::to_string(i)}, {"name", "块" + std::to_string(i)},
                        {"members", json::array({code})}});
    }
    write_snapshot(rows);
    write_tdx_blocks("gn", blocks);
  }
  std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (auto& row : reply["data"]) out.push_back(row["block_id"]);
    return out;
  }
};

TEST_F(BlockSnapshotRouteTest, SelectionByRangeAndClamps) {
  json balanced = json::parse(get("/market/blocks/star-map?limit=5").body);
  EXPECT_EQ(balanced["s"], "ok");
  EXPECT_EQ(balanced["limit"], 10);
  EXPECT_EQ(balanced["member_limit"], 64);
  EXPECT_EQ(balanced["range"], "balanced");
  EXPECT_EQ(balanced["total"], 30);
  EXPECT_EQ(balanced["history_metrics"], false);
  ASSERT_EQ(balanced["data"].size(), 20u);
  EXPECT_EQ(balanced["data"][0]["block_id"], "b29");
  EXPECT_EQ(balanced["data"][10]["block_id"], "b0");
  EXPECT_EQ(balanced["data"][19]["rank"], 20);
  EXPECT_EQ(balanced["data"][0]["member_sample_count"], 1);
  EXPECT_EQ(balanced["data"][0]["members"][0]["symbol"], "600029");

  json all = json::parse(get("/market/blocks/star-map?range=%20ALL%20&limit=1000&member_limit=5").body);
  EXPECT_EQ(all["range"], " ALL ");
  EXPECT_EQ(all["limit"], 300);
  EXPECT_EQ(all["member_limit"], 12);
  EXPECT_EQ(all["data"].size(), 30u);
  json top = json::parse(get("/market/blocks/star-map?range=&member_limit=0&metric=turnover").body);
  EXPECT_EQ(top["data"].size(), 30u);  // limit 80 cuts nothing here
  EXPECT_EQ(top["metric"], "change_pct");
  EXPECT_EQ(top["data"][0]["member_sample_count"], 0);
  json five = json::parse(get("/market/blocks/star-map?range=x&limit=10&metric=five_day_change_pct").body);
  EXPECT_EQ(five["metric"], "five_day_change_pct");
  EXPECT_EQ(ids(five).front(), "b29");  // no block has the metric: ordered by change_pct
  EXPECT_EQ(five["data"].size(), 10u);

  json bubble = json::parse(get("/market/blocks/bubble?limit=10").body);
  EXPECT_EQ(bubble["view"], "bubble");
  EXPECT_EQ(bubble["data"][0]["rank"], 1);
  EXPECT_EQ(bubble["data"][0]["size"], std::round(std::sqrt(129.0) * 10000) / 10000);
  EXPECT_NEAR(bubble["data"][0]["x"].get<double>(), 14, 1e-9);
  EXPECT_EQ(bubble["data"][0]["y"], 0.0);
  EXPECT_EQ(bubble["data"][0]["members"].size(), 1u);
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(BlockSnapshotRouteTest, StarMapForwardsAndWaitingForms) {
  struct Forward {
    const char* target;
    const char* forwarded;
  } forwards[] = {
      {"/market/blocks/star-map?force=1", "/market/blocks/star-map?source=tdx&kind=gn&range=balanced&metric=change_pct&force=1"},
      {"/market/blocks/star-map?force=1&range=all&member_limit=120&limit=5&history_metrics=1&source=ths",
       "/market/blocks/star-map?source=ths&kind=gn&range=all&metric=change_pct&limit=5&member_limit=120&force=1&history_metrics=1"},
  };
  for (const Forward& f : forwards) {
    EXPECT_EQ(get(f.target).body, R"({"from":"sidecar"})") << f.target;
    EXPECT_EQ(forwarded().back(), f.forwarded) << f.target;
  }
  const std::size_t before = forwarded().size();
  EXPECT_EQ(json::parse(get("/market/blocks/star-map?force=true&history_metrics=1").body)["history_metrics"], false);
  EXPECT_EQ(forwarded().size(), before);

  write_snapshot(json::array({testing::sector_quote_row("600000", 1)}), "");
  json waiting = json::parse(get("/market/blocks/bubble").body);
  EXPECT_EQ(waiting["s"], "error");
  EXPECT_EQ(waiting["error"], "等待行情快照");
  EXPECT_EQ(waiting["view"], "bubble");
  EXPECT_EQ(waiting["total"], 30);
  EXPECT_TRUE(waiting["data"].empty());

  std::filesystem::remove(snapshot_file());
  EXPECT_EQ(get("/market/blocks/star-map?limit=5").body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/blocks/star-map");
  auto bubble = get("/market/blocks/bubble");
  EXPECT_EQ(bubble.status, 503);
  EXPECT_EQ(json::parse(bubble.body), json::parse(R"({"error":"板块气泡数据暂不可用","s":"error"})"));
  EXPECT_EQ(get("/market/blocks/star-map?member_limit=-1").status, 400);
  EXPECT_EQ(snapshot_starts(1), 1u);
}

}  // namespace
}  // namespace orv::sectors
