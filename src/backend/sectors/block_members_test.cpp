/*
 * Checks the block helpers on hand-made quotes first, then the members route on a written
 * snapshot. The plain tests build quotes with quote_of and call the limit-up threshold, kind
 * normalisation, row sort and block aggregation directly. The route tests share a fixture whose
 * SetUp writes a snapshot and a tdx "gn" catalogue before each test, then send requests and read
 * either the JSON reply or the path handed to the sidecar. Expected numbers follow from the
 * fixture's formulas, so a change to SetUp shifts most of the route expectations.
 */
#include "backend/sectors/block_members.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

// Fills just the three fields the helpers are tested on; the other metrics keep their defaults, so
// a test that needs an amount or a five-day change sets it afterwards.
SnapshotQuote quote_of(std::string symbol, std::string name, MaybeNumber change = std::nullopt) {
  SnapshotQuote q;
  q.symbol = std::move(symbol);
  q.name = std::move(name);
  q.change_pct = change;
  return q;
}

// The name is judged before the code: "乙*ST" on 300001 gives 4.8, while plain "乙" on the same code
// gives 19.5. The ST mark matches in either case but not inside "TEST". Codes next to a listed
// prefix (303001, 689001), a code with a market prefix, and short or empty codes fall back to 9.8.
TEST(BlockMembersTest, LimitUpThresholdTable) {
  struct Case {
    const char* symbol;
    const char* name;
    double threshold;
  } cases[] = {
      {"600000", "st 甲", 4.8},  {"300001", "乙*ST", 4.8},  {"300001", "乙", 19.5}, {"301001", "", 19.5},
      {"302001", "", 19.5},      {"688001", "", 19.5},      {"830001", "", 29.0},  {"920001", "", 29.0},
      {"303001", "", 9.8},       {"689001", "", 9.8},       {"SH600000", "", 9.8}, {"", "", 9.8},
      {"30", "", 9.8},           {"600000", "TEST", 9.8},
  };
  // Exact comparison of doubles works here because the thresholds are constants, not results of
  // arithmetic.
  for (const Case& c : cases) EXPECT_EQ(limit_up_threshold(quote_of(c.symbol, c.name)), c.threshold) << c.symbol << c.name;
}

// A member is limit-up from its board's threshold on, not from just below it.
TEST(BlockMembersTest, LimitUpCountsFromTheThresholdOfEachBoard) {
  struct Case {
    const char* symbol;
    const char* name;
    double change;
    std::uint64_t limit_up;
  } cases[] = {
      {"600001", "", 9.8, 1},  {"600001", "", 9.79, 0}, {"300001", "", 19.5, 1}, {"300001", "", 19.49, 0},
      {"600002", "ST乙", 4.8, 1}, {"600002", "ST乙", 4.79, 0}, {"830001", "", 29.0, 1}, {"830001", "", 28.99, 0},
  };
  market::QuoteSnapshotDocument snapshot;
  for (const Case& c : cases) {
    // A fresh one-quote map and a one-member block per case, so the count can be just 0 or 1 and
    // shows directly which side of the threshold the change fell on.
    market::SnapshotQuoteMap quotes;
    quotes[c.symbol] = quote_of(c.symbol, c.name, c.change);
    market::BlockEntry entry;
    entry.members = {c.symbol};
    EXPECT_EQ(aggregate_block(entry, quotes, snapshot).limit_up_count, c.limit_up) << c.symbol << " " << c.change;
  }
}

// The default for a blank kind depends on the source: "l2" for sw, "I" for ths, "gn" for tdx. A
// given kind is trimmed and takes the source's letter case, upper for ths and lower for tdx.
TEST(BlockMembersTest, NormalizeBlockKind) {
  EXPECT_EQ(normalize_block_kind("ths", " gn "), "GN");
  EXPECT_EQ(normalize_block_kind("sw", ""), "l2");
  EXPECT_EQ(normalize_block_kind("tdx", "FG"), "fg");
  EXPECT_EQ(normalize_block_kind("ths", "  "), "I");
  EXPECT_EQ(normalize_block_kind("custom", ""), "custom");
  EXPECT_EQ(normalize_block_kind("tdx", ""), "gn");
}

// Descending gives 4 (2.0), then the tied 2 and 5 in input order, then the gaps 1, 3, 6. Ascending
// moves 4 behind 2 and 5, but the gaps stay last: the direction turns the values, not the place of
// the gaps.
TEST(BlockMembersTest, SortPutsValuesFirstAndKeepsOrderOfTiesAndGaps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SnapshotQuote> q = {quote_of("1", "", std::nullopt), quote_of("2", "", 1.0), quote_of("3", "", nan),
                                  quote_of("4", "", 2.0),          quote_of("5", "", 1.0), quote_of("6", "", std::nullopt)};
  for (bool descending : {true, false}) {
    // Rebuilt for each direction, since ties and gaps keep the order they came in and a second
    // sort of the same vector would start from the first one's result.
    std::vector<const SnapshotQuote*> rows;
    for (auto& x : q) rows.push_back(&x);
    sort_rows_by_metric(rows, "change_pct", descending);
    std::string order;
    for (auto* r : rows) order += r->symbol;
    // A NaN reading counts as no value: it keeps its place among the gaps.
    EXPECT_EQ(order, descending ? "425136" : "254136");
  }
}

TEST(BlockMembersTest, AggregateCountsMeansAndLeader) {
  market::SnapshotQuoteMap quotes;
  quotes["600001"] = quote_of("600001", "甲", 2.0);
  quotes["600001"].amount = 100;
  quotes["600002"] = quote_of("600002", "乙", 2.0);
  quotes["600003"] = quote_of("600003", "丙", std::nullopt);
  quotes["600004"] = quote_of("600004", "丁", -1.0);
  quotes["600004"].five_day_change_pct = 4;
  market::BlockEntry entry;
  entry.block_id = "b";
  entry.name = "板";
  // "SH600001" must be matched to the quote of 600001, 600009 is a valid code without a quote, and
  // "x" is no code. That leaves 5 members, 4 of them matched.
  entry.members = {"SH600001", "600002", "600003", "600004", "600009", "x"};
  market::QuoteSnapshotDocument snapshot;
  snapshot.quote_ts.text = "q";
  BlockSummary s = aggregate_block(entry, quotes, snapshot);
  EXPECT_EQ(s.member_count, 5u);
  EXPECT_EQ(s.matched_count, 4u);
  EXPECT_EQ(s.up_count, 2u);
  EXPECT_EQ(s.down_count, 1u);
  // 600003 has no change at all, which is not the same as a change of 0, so it counts as neither
  // up, down nor flat.
  EXPECT_EQ(s.flat_count, 0u);
  // The mean runs over the three quotes that have a change: (2 + 2 - 1) / 3 = 1.
  EXPECT_DOUBLE_EQ(*s.change_pct, 1.0);
  // The ratio divides by the matched quotes, not by those with a change: 2 / 4, where 2 / 3 would
  // be the other reading.
  EXPECT_DOUBLE_EQ(*s.up_ratio, 0.5);
  EXPECT_DOUBLE_EQ(*s.amount, 100);
  EXPECT_EQ(s.five_day_change_pct, s.week_change_pct);
  // One quote alone has a five-day change, and the mean is that value; quotes without one do not
  // pull it towards zero.
  EXPECT_DOUBLE_EQ(*s.five_day_change_pct, 4);
  // A metric that no matched quote carries stays without a value instead of becoming 0.
  EXPECT_FALSE(s.float_market_value.has_value());
  // Equal top values go to the later member; no value counts as -999.
  EXPECT_EQ(s.top_symbol, "600002");
  EXPECT_EQ(s.block_name, "板");
  EXPECT_EQ(s.quote_ts, "q");

  // With nothing matched there is no divisor, so the ratio and the mean must be absent and the
  // leader empty, while the member itself still counts.
  entry.members = {"600009"};
  BlockSummary empty = aggregate_block(entry, quotes, snapshot);
  EXPECT_EQ(empty.member_count, 1u);
  EXPECT_EQ(empty.matched_count, 0u);
  EXPECT_FALSE(empty.up_ratio.has_value());
  EXPECT_FALSE(empty.change_pct.has_value());
  EXPECT_EQ(empty.top_symbol, "");
}

class BlockMembersRouteTest : public testing::SectorRouteTest {
 protected:
  // Changes run from -10 for 600000 to 19 for 600029 and amounts from 30 down to 1, so ranking by
  // amount is the exact reverse of ranking by change.
  void SetUp() override {
    json rows = json::array();
    json members = json::array();
    // 30 members: 600000 + i, change i - 10 (%), amount 30 - i; one without a quote.
    for (int i = 0; i < 30; ++i) {
      const std::string code = std::to_string(600000 + i);
      rows.push_back(testing::sector_quote_row(code, i - 10, 30 - i));
      members.push_back(code);
    }
    // In the catalogue but not in the snapshot, which keeps the block's member_count (31) apart
    // from the table's total (30).
    members.push_back("600999");
    write_snapshot(rows);
    write_tdx_blocks("gn", json::array({{{"block_id", "880001"}, {"name", "概念一"}, {"members", members}}}));
  }
};

TEST_F(BlockMembersRouteTest, TableOrderPageGroupsAndDetail) {
  auto r = get("/market/blocks/880001/members?limit=5&offset=2");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["s"], "ok");
  EXPECT_EQ(b["total"], 30);
  EXPECT_EQ(b["limit"], 5);
  EXPECT_EQ(b["offset"], 2);
  EXPECT_EQ(b["metric"], "change_pct");
  EXPECT_EQ(b["order"], "desc");
  EXPECT_EQ(b["source"], "tdx");
  EXPECT_EQ(b["history_metrics"], false);
  ASSERT_EQ(b["data"].size(), 5u);
  // From the top the order is 600029, 600028, 600027; offset 2 starts at the third, and its
  // member_rank counts from the whole table, not from the page.
  EXPECT_EQ(b["data"][0]["symbol"], "600027");
  EXPECT_EQ(b["data"][0]["member_rank"], 3);
  // Each row's members stand in byte order of their names, member_rank included.
  for (const auto& row : nlohmann::ordered_json::parse(r.body)["data"]) {
    // The row was parsed as ordered_json, which keeps the order of the reply text; plain json
    // sorts its keys, so the check would pass whatever the route wrote.
    std::vector<std::string> names;
    for (const auto& member : row.items()) names.push_back(member.key());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << row.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "member_rank"), names.end()) << row.dump();
  }
  // With changes of i - 10, 600000 to 600009 fall, 600011 to 600029 rise and 600010 is flat and in
  // neither group. Limit-up takes those at 9.8 or more, 600020 to 600029.
  EXPECT_EQ(b["groups"], json::parse(R"({"falling":10,"leaders":25,"limit_up":10,"rising":19,"top_change":8})"));
  const json& detail = b["block"]["detail"];
  EXPECT_EQ(detail["leaders"].size(), 8u);
  EXPECT_EQ(detail["leaders"], detail["top_change"]);
  EXPECT_EQ(detail["top_amount"][0]["symbol"], "600000");
  EXPECT_EQ(b["block"]["member_count"], 31);
  EXPECT_EQ(b["block"]["matched_count"], 30);
  EXPECT_EQ(b["block"]["top_symbol"], "600029");

  // Clamps and the metric / order rules.
  struct Case {
    // A limit of 0 is raised to 1, 900 is cut to 500, and 200 applies when none is given. Order
    // ignores case but is not trimmed, so " asc" means desc. "pe" is not accepted for this table
    // and falls back to change_pct.
    const char* query;
    unsigned limit;
    std::size_t rows;
    const char* metric;
    const char* order;
    // Null for the page past the end, which has no first row to compare.
    const char* first;
  } cases[] = {
      {"limit=0", 1, 1, "change_pct", "desc", "600029"},
      {"limit=900", 500, 30, "change_pct", "desc", "600029"},
      {"offset=40", 200, 0, "change_pct", "desc", nullptr},
      {"order=ASC", 200, 30, "change_pct", "asc", "600000"},
      {"order=%20asc", 200, 30, "change_pct", "desc", "600029"},
      {"metric=pe", 200, 30, "change_pct", "desc", "600029"},
      {"metric=amount", 200, 30, "amount", "desc", "600000"},
  };
  for (const Case& c : cases) {
    auto reply = get(std::string("/market/blocks/880001/members?") + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    json body = json::parse(reply.body);
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["data"].size(), c.rows) << c.query;
    EXPECT_EQ(body["metric"], c.metric) << c.query;
    EXPECT_EQ(body["order"], c.order) << c.query;
    // The total counts the table's rows before paging, so it stays 30 even on the empty page.
    EXPECT_EQ(body["total"], 30) << c.query;
    if (c.first) {
      EXPECT_EQ(body["data"][0]["symbol"], c.first) << c.query;
    }
  }
  // Unforced requests with a snapshot on disk are answered here, without the sidecar.
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(BlockMembersRouteTest, ForcedMissingAndRefusedRequests) {
  struct Forward {
    // A forced request goes out with defaults filled in but its own values unclamped: limit=0
    // stays 0, and an empty source stays empty instead of becoming tdx. history_metrics is passed
    // on for "1" but not for "true". The block id is encoded again in the path.
    const char* target;
    const char* forwarded;
  } forwards[] = {
      {"/market/blocks/880001/members?force=1", "/market/blocks/880001/members?source=tdx&metric=change_pct&order=desc&force=1"},
      {"/market/blocks/880001/members?force=1&limit=0&offset=40&history_metrics=1",
       "/market/blocks/880001/members?source=tdx&metric=change_pct&order=desc&limit=0&offset=40&force=1&history_metrics=1"},
      {"/market/blocks/880001/members?force=1&history_metrics=true",
       "/market/blocks/880001/members?source=tdx&metric=change_pct&order=desc&force=1"},
      {"/market/blocks/ths%3A%E6%A6%82/members?force=1&source=",
       "/market/blocks/ths%3A%E6%A6%82/members?source=&metric=change_pct&order=desc&force=1"},
  };
  for (const Forward& f : forwards) {
    auto r = get(f.target);
    EXPECT_EQ(r.body, R"({"from":"sidecar"})") << f.target;
    EXPECT_EQ(forwarded().back(), f.forwarded) << f.target;
  }
  // From here the count must not move: force=true does not force, and an unknown block gets its
  // 404 here instead of being sent on.
  const std::size_t before = forwarded().size();
  EXPECT_EQ(get("/market/blocks/880001/members?force=true").status, 200);
  auto missing = get("/market/blocks/999999/members");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json::parse(R"({"s":"error","error":"未找到板块"})"));
  EXPECT_EQ(forwarded().size(), before);

  // No snapshot: the bare sidecar path, whatever the page asked.
  std::filesystem::remove(snapshot_file());
  auto bare = get("/market/blocks/880001/members?source=tdx&metric=amount&limit=3");
  EXPECT_EQ(bare.body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/blocks/880001/members");
}

// The query has to be read before the snapshot is demanded. Were the order turned round, a
// rejected request would already have started one and the count of 0 would fail.
TEST_F(BlockMembersRouteTest, RefusedQueryMakesNoDemand) {
  for (const char* target : {"/market/blocks/880001/members?limit=-1", "/market/blocks/880001/members?limit=abc",
                             "/market/blocks/880001/members?offset=1&offset=2"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(r.body.find("Failed to deserialize query string: "), std::string::npos) << target;
  }
  EXPECT_EQ(snapshot_starts(), 0u);
  EXPECT_EQ(get("/market/blocks/880001/members").status, 200);
  EXPECT_EQ(get("/market/blocks/880001/members").status, 200);
  // Two accepted requests with no clock advance between them share one start.
  EXPECT_EQ(snapshot_starts(1), 1u);
}

}  // namespace
}  // namespace orv::sectors
