/*
 * Checks block selection, member sampling, limit clamping, sidecar forwarding and the JSON text of
 * the star-map and bubble replies. The plain tests call helpers on values built in memory, while
 * the fixture tests write snapshot and block data in SetUp and then go through the routes, with
 * forwarded() recording what went to the sidecar. The shared-members test compares the serialisers
 * with plain reference writers kept here, as whole strings, so key order and number format count
 * as well as values. A change to a reply's keys therefore needs the same change in the reference
 * functions.
 */
#include "backend/sectors/block_snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_json.hpp"
#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

// The rows fix the fallback order: an amount of 0 or -5 gives way to the float value 16, so the
// size is 4. The total counts only when the float value is absent; a float value of 0 still wins
// over a total of 9 and gives 0, not 3. The amount 2 shows the rounding to 4 decimals.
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
    // A failing case prints its amount, with -1 standing for a missing one; that -1 is not passed
    // to bubble_size.
    EXPECT_EQ(bubble_size(s), c.size) << c.amount.value_or(-1);
  }
}

TEST(BlockSnapshotTest, MemberSamplingCuts) {
  std::vector<SnapshotQuote> quotes(130);
  for (int i = 0; i < 130; ++i) {
    quotes[i].symbol = std::to_string(600000 + i);
    quotes[i].amount = i;                 // the top by amount: 600129 downwards
    // Odd numbers rise and even ones fall, so both ends of the change order hold high numbers:
    // 600129 is strongest at 129 and 600128 weakest at -128. The amount leaders thus overlap the
    // change leaders, which exercises the skipping of quotes already taken.
    quotes[i].change_pct = (i % 2) ? i : -i;
    quotes[i].float_market_value = 1;
  }
  // The samples are pointers into `quotes`, so that vector must not grow from here on. Comparing
  // `few` with its sample checks addresses and order, not just equal contents.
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
  // With 130 members and room for 120 the leader lists overlap, so the distinct count proves that
  // no quote is taken twice while the sample is still filled to its size.
  auto many = sample_block_members(all, 120);
  EXPECT_EQ(many.size(), 120u);
  std::set<std::string> distinct;
  for (auto* q : many) distinct.insert(q->symbol);
  EXPECT_EQ(distinct.size(), 120u);
}

class BlockSnapshotRouteTest : public testing::SectorRouteTest {
 protected:
  // Thirty blocks of one stock each, so a block's figures come straight from its stock: block i
  // has change i - 15 and amount 100 + i. That makes b29 the strongest at 14 and b0 the weakest at
  // -15, which the expected orders rely on.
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
  // Block ids in reply order, for checks on ordering alone.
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
  // Balanced takes the limit from both ends: the 10 strongest and the 10 weakest make 20 of the 30
  // blocks. The weak half opens with the very weakest, b0 at index 10, and ranks run on through
  // both halves up to 20.
  ASSERT_EQ(balanced["data"].size(), 20u);
  EXPECT_EQ(balanced["data"][0]["block_id"], "b29");
  EXPECT_EQ(balanced["data"][10]["block_id"], "b0");
  EXPECT_EQ(balanced["data"][19]["rank"], 20);
  EXPECT_EQ(balanced["data"][0]["member_sample_count"], 1);
  EXPECT_EQ(balanced["data"][0]["members"][0]["symbol"], "600029");

  // The padded upper-case range still selects all, yet the reply echoes it as received. Clamping
  // works both ways: a limit of 1000 drops to 300 where 5 rose to 10 above, and a member limit of
  // 5 rises to 12.
  json all = json::parse(get("/market/blocks/star-map?range=%20ALL%20&limit=1000&member_limit=5").body);
  EXPECT_EQ(all["range"], " ALL ");
  EXPECT_EQ(all["limit"], 300);
  EXPECT_EQ(all["member_limit"], 12);
  EXPECT_EQ(all["data"].size(), 30u);
  // The limit does not cut "all": 30 summaries under a limit of 10.
  json uncut = json::parse(get("/market/blocks/star-map?range=all&limit=10").body);
  EXPECT_EQ(uncut["limit"], 10);
  ASSERT_EQ(uncut["data"].size(), 30u);
  EXPECT_EQ(uncut["data"][0]["block_id"], "b29");
  EXPECT_EQ(uncut["data"][29]["block_id"], "b0");
  EXPECT_EQ(uncut["data"][29]["rank"], 30);
  // A member limit of 0 is exempt from the raise to 12 and empties the samples. The metric
  // `turnover` is not accepted and falls back to change_pct.
  json top = json::parse(get("/market/blocks/star-map?range=&member_limit=0&metric=turnover").body);
  EXPECT_EQ(top["data"].size(), 30u);  // limit 80 cuts nothing here
  EXPECT_EQ(top["metric"], "change_pct");
  EXPECT_EQ(top["data"][0]["member_sample_count"], 0);
  // An unrecognised range acts as a top selection: 10 rows from the strong end, where balanced
  // would give 20.
  json five = json::parse(get("/market/blocks/star-map?range=x&limit=10&metric=five_day_change_pct").body);
  EXPECT_EQ(five["metric"], "five_day_change_pct");
  EXPECT_EQ(ids(five).front(), "b29");  // no block has the metric: ordered by change_pct
  EXPECT_EQ(five["data"].size(), 10u);

  json bubble = json::parse(get("/market/blocks/bubble?limit=10").body);
  EXPECT_EQ(bubble["view"], "bubble");
  EXPECT_EQ(bubble["data"][0]["rank"], 1);
  // Block b29 has amount 129, so its size is sqrt(129) rounded to 11.3578.
  EXPECT_EQ(bubble["data"][0]["size"], std::round(std::sqrt(129.0) * 10000) / 10000);
  EXPECT_NEAR(bubble["data"][0]["x"].get<double>(), 14, 1e-9);
  EXPECT_EQ(bubble["data"][0]["y"], 0.0);
  EXPECT_EQ(bubble["data"][0]["members"].size(), 1u);
  EXPECT_TRUE(forwarded().empty());
}

// The steps depend on their order: forwarded() keeps growing, and the snapshot is first replaced
// and then removed, so moving a step changes what the later ones see.
TEST_F(BlockSnapshotRouteTest, StarMapForwardsAndWaitingForms) {
  // A request and the exact sidecar path expected for it, parameter order and filled-in defaults
  // included. The limit of 5 travels as given, without the raise to 10 that a local reply applies.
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
  // The count is taken first because `force=true` must be answered locally: only the value 1
  // forwards. The local reply says history_metrics is false even though the request asked for it.
  const std::size_t before = forwarded().size();
  EXPECT_EQ(json::parse(get("/market/blocks/star-map?force=true&history_metrics=1").body)["history_metrics"], false);
  EXPECT_EQ(forwarded().size(), before);

  // Puts the reply into its waiting form: an error status and no rows, while the total still
  // counts the 30 blocks written by SetUp.
  write_snapshot(json::array({testing::sector_quote_row("600000", 1)}), "");
  json waiting = json::parse(get("/market/blocks/bubble").body);
  EXPECT_EQ(waiting["s"], "error");
  EXPECT_EQ(waiting["error"], "等待行情快照");
  EXPECT_EQ(waiting["view"], "bubble");
  EXPECT_EQ(waiting["total"], 30);
  EXPECT_TRUE(waiting["data"].empty());

  // Without the snapshot file the two views part ways: the star map goes to the sidecar with its
  // query dropped, and the bubble answers 503 itself. A malformed member_limit still gets its 400
  // rather than being forwarded.
  std::filesystem::remove(snapshot_file());
  EXPECT_EQ(get("/market/blocks/star-map?limit=5").body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/blocks/star-map");
  auto bubble = get("/market/blocks/bubble");
  EXPECT_EQ(bubble.status, 503);
  EXPECT_EQ(json::parse(bubble.body), json::parse(R"({"error":"板块气泡数据暂不可用","s":"error"})"));
  EXPECT_EQ(get("/market/blocks/star-map?member_limit=-1").status, 400);
  EXPECT_EQ(snapshot_starts(1), 1u);
}

// The replies as first written: each row's member list built as its own text
// and every sample written afresh.
std::string reference_sample_json(const SnapshotQuote& q) {
  // Keys go in alphabetical order, and a missing number keeps its key with a null value.
  std::string out = "{";
  append_sector_number(out, "amount", q.amount);
  append_sector_number(out, "change_pct", q.change_pct);
  append_sector_number(out, "five_day_change_pct", q.five_day_change_pct);
  append_sector_number(out, "float_market_value", q.float_market_value);
  append_sector_number(out, "month_change_pct", q.month_change_pct);
  append_sector_text(out, "name", q.name);
  append_sector_number(out, "price", q.price);
  append_sector_text(out, "symbol", q.symbol);
  append_sector_number(out, "three_day_change_pct", q.three_day_change_pct);
  append_sector_number(out, "total_market_value", q.total_market_value);
  append_sector_number(out, "volume_ratio", q.volume_ratio);
  close_sector_object(out);
  return out;
}

std::string reference_members_json(const BlockSnapshotRow& row) {
  // An empty member list gives `[]`, which is what a member limit of 0 leads to.
  std::string out = "[";
  for (std::size_t i = 0; i < row.members.size(); ++i) {
    if (i) out += ',';
    out += reference_sample_json(*row.members[i]);
  }
  return out + "]";
}

// Wraps a finished data array in the fields both views share, so `data` must already be JSON text.
// An empty `view` leaves that key out, as the star map needs. `active` and `refreshing` go in raw
// because their strings hold JSON literals such as false, not text to be quoted.
std::string reference_reply_json(const BlockSnapshotReply& r, std::string_view data, std::string_view view) {
  std::string out = "{";
  append_sector_raw(out, "active", r.active);
  append_sector_raw(out, "data", data);
  append_sector_text(out, "data_version", r.data_version);
  append_sector_text(out, "error", r.error);
  append_sector_bool(out, "history_metrics", false);
  append_sector_text(out, "kind", r.kind);
  append_sector_uint(out, "limit", r.limit);
  append_sector_uint(out, "member_limit", r.member_limit);
  append_sector_text(out, "meta_ts", r.meta_ts);
  append_sector_text(out, "metric", r.metric);
  append_sector_text(out, "quote_ts", r.quote_ts);
  append_sector_text(out, "range", r.range);
  append_sector_raw(out, "refreshing", r.refreshing);
  // An error text alone does not make the status "error": rows present, or no error text, both
  // give "ok".
  append_sector_text(out, "s", !r.data.empty() || r.error.empty() ? "ok" : "error");
  append_sector_text(out, "source", r.source);
  append_sector_text(out, "source_name", r.source_name);
  append_sector_uint(out, "total", r.total);
  if (!view.empty()) append_sector_text(out, "view", view);
  close_sector_object(out);
  return out;
}

std::string reference_star_map_json(const BlockSnapshotReply& r) {
  std::string data = "[";
  for (std::size_t i = 0; i < r.data.size(); ++i) {
    if (i) data += ',';
    // Must outlive the append call below, whose callback holds it by reference and copies it into
    // the output.
    const std::string members = reference_members_json(r.data[i]);
    append_block_summary_json(data, r.data[i].summary,
                              BlockSummaryExtras{.rank = r.data[i].rank,
                                                 .member_sample_count = r.data[i].members.size(),
                                                 .members = [&](std::string& out) { out += members; }});
  }
  data += ']';
  return reference_reply_json(r, data, {});
}

std::string reference_bubble_json(const BlockSnapshotReply& r) {
  std::string data = "[";
  for (std::size_t i = 0; i < r.data.size(); ++i) {
    const BlockSnapshotRow& row = r.data[i];
    const BlockSummary& s = row.summary;
    if (i) data += ',';
    data += '{';
    append_sector_number(data, "amount", s.amount);
    append_sector_text(data, "block_id", s.block_id);
    append_sector_text(data, "block_name", s.block_name);
    append_sector_number(data, "change_pct", s.change_pct);
    append_sector_text(data, "kind", s.kind);
    append_sector_uint(data, "matched_count", s.matched_count);
    append_sector_uint(data, "member_count", s.member_count);
    append_sector_raw(data, "members", reference_members_json(row));
    append_sector_text(data, "name", s.name);
    append_sector_uint(data, "rank", row.rank);
    append_sector_number(data, "size", bubble_size(s));
    append_sector_text(data, "source", s.source);
    append_sector_number(data, "top_change_pct", s.top_change_pct);
    append_sector_text(data, "top_name", s.top_name);
    append_sector_text(data, "top_symbol", s.top_symbol);
    append_sector_number(data, "up_ratio", s.up_ratio);
    // Here x repeats the change but turns a missing or non-finite value into 0, as y does for the
    // volume ratio, so coordinates are numbers even where change_pct above is null.
    append_sector_number(data, "x", finite_value(s.change_pct).value_or(0.0));
    append_sector_number(data, "y", finite_value(s.avg_volume_ratio).value_or(0.0));
    close_sector_object(data);
  }
  data += ']';
  return reference_reply_json(r, data, "bubble");
}

// Blocks that share members, so most samples repeat across blocks.
class BlockSnapshotSharedMembersTest : public testing::SectorRouteTest {
 protected:
  // Sixty stocks with deliberate gaps, spread over 25 overlapping blocks with 1025 list entries in
  // all, so one stock's sample text recurs in many rows.
  void SetUp() override {
    json rows = json::array(), universe = json::array(), fundamentals = json::array(), blocks = json::array();
    for (int i = 0; i < 60; ++i) {
      const std::string code = std::to_string(600000 + i);
      // The last term separates stocks whose remainders agree: i = 0 gives -11.5 and i = 23 gives
      // -11.477, where both would otherwise tie.
      json row = testing::sector_quote_row(code, (i * 7) % 23 - 11.5 + i / 1000.0, 1000 + i * 13.7);
      if (i % 9 == 0) row.erase("price");  // no price: nulls in its sample
      // A quote and a backslash in the name force JSON escaping.
      if (i % 10 == 0) row["name"] = "股\"票\\" + std::to_string(i);
      rows.push_back(row);
      // Stocks divisible by 3 get no universe row and those divisible by 4 no share counts, so
      // samples with and without that data are mixed.
      if (i % 3) universe.push_back({{"symbol", code}, {"name", "名称" + std::to_string(i)}});
      if (i % 4) fundamentals.push_back({{"stock_code", code}, {"float_shares", 1.0e7 / (i + 1)},
                                         {"total_shares", 3.0e7 / (i + 3)}});
    }
    for (int b = 0; b < 25; ++b) {
      json members = json::array();
      // Block b lists 5 + 3b codes, from 5 up to 77. Steps of 7 visit all 60 codes before
      // returning, as 7 and 60 share no factor; from b = 19, with 62 entries, a list therefore
      // names some stocks twice.
      for (int m = 0; m < 5 + b * 3; ++m) members.push_back(std::to_string(600000 + (b * 11 + m * 7) % 60));
      blocks.push_back({{"block_id", "s" + std::to_string(b)}, {"name", "共享" + std::to_string(b)}, {"members", members}});
    }
    write_snapshot(rows);
    write_universe(universe);
    write_fundamentals(fundamentals);
    write_tdx_blocks("gn", blocks);
  }
};

TEST_F(BlockSnapshotSharedMembersTest, RepliesEqualTheMemberByMemberText) {
  // Member limits of 0, 12 and 120 cover empty samples, cut samples and lists that fit whole.
  const char* queries[] = {"", "range=all&member_limit=120", "range=all&member_limit=12", "member_limit=0",
                           "range=top&limit=10&metric=five_day_change_pct"};
  for (const char* q : queries) {
    auto query = read_block_snapshot_query(q);
    ASSERT_TRUE(query) << q;
    auto reply = aggregate_block_snapshot(*state_, *query);
    ASSERT_TRUE(reply) << q;
    // With no rows the comparisons below would pass without touching a single sample.
    ASSERT_FALSE(reply->data.empty()) << q;
    const std::string star_map = block_snapshot_json(*reply);
    EXPECT_EQ(star_map, reference_star_map_json(*reply)) << q;
    EXPECT_EQ(block_bubble_json(*reply), reference_bubble_json(*reply)) << q;
    // The route must return the same text as the direct calls on the same state.
    EXPECT_EQ(get(std::string("/market/blocks/star-map?") + q).body, star_map) << q;
  }
}

}  // namespace
}  // namespace orv::sectors
