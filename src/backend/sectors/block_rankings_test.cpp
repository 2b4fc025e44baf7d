/*
 * Checks the ranking helpers directly and the rankings route over a snapshot and catalogue on
 * disk. The fixture writes blocks g0 to g5 before each test; the requests are then judged by the
 * order of block ids, the echoed query values, the path sent to the sidecar and the rotation file
 * left behind. Several tests write a new snapshot or catalogue midway, so the order of writes and
 * requests within a test matters. The last test also calls the loaders directly, to compare the
 * objects they return.
 */
#include "backend/sectors/block_rankings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/market_data/block_catalog.hpp"
#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(BlockRankingsHelpersTest, TextsAndDates) {
  const std::string_view three[] = {" a ", "", "\tb", "  "};
  // The blank texts lie between and after the others, so a separator added for each text would
  // show up as ";;" or a trailing ";".
  EXPECT_EQ(join_nonempty_texts(three), "a;b");
  const std::string_view none[] = {" ", ""};
  EXPECT_EQ(join_nonempty_texts(none), "");
  EXPECT_EQ(parse_compact_date("20240305"), 20240305);
  EXPECT_EQ(parse_compact_date("2024-03-05 09:30"), 20240305);
  // Six digits once the dashes are skipped, too few for a date; no zero is filled in for the short
  // month and day.
  EXPECT_EQ(parse_compact_date("2024-3-5"), std::nullopt);
  // The fields are filled from the weakest fallback up, so each check shows the new one taking
  // over from the one before.
  market::BlockCatalog c;
  EXPECT_EQ(block_source_name(c), "板块");
  c.source = "tdx";
  EXPECT_EQ(block_source_name(c), "tdx");
  c.source_name = "通达信";
  EXPECT_EQ(block_source_name(c), "通达信");
  EXPECT_EQ(normalize_block_ranking_metric(" amount "), "amount");
  EXPECT_EQ(normalize_block_ranking_metric("Amount"), "change_pct");
  // Block summaries do have this member, yet it is not among the ranking metrics.
  EXPECT_EQ(normalize_block_ranking_metric("week_change_pct"), "change_pct");
}

class BlockRankingsRouteTest : public testing::SectorRouteTest {
 protected:
  // Changes run from -2 for g0 to 2 for g4, and amounts are 0, 100, 200, 300, 300.
  void SetUp() override {
    // Blocks g0..g5: g_i holds stocks with change i - 2 %, g5 has no quoted member; g3 ties g4 on amount.
    json rows = json::array();
    json blocks = json::array();
    for (int i = 0; i < 5; ++i) {
      const std::string code = std::to_string(600000 + i);
      rows.push_back(testing::sector_quote_row(code, i - 2, i == 4 ? 300 : 100 * i));
      blocks.push_back({{"block_id", "g" + std::to_string(i)}, {"name", "块" + std::to_string(i)},
                        {"members", json::array({code})}});
    }
    // 600999 has no row in the snapshot, so g5 has no change and shows where blocks without a
    // value end up.
    blocks.push_back({{"block_id", "g5"}, {"name", "空"}, {"members", json::array({"600999"})}});
    write_snapshot(rows);
    write_tdx_blocks("gn", blocks);
  }
  // Block ids in reply order, so one comparison covers both the sorting and the paging.
  std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (auto& row : reply["data"]) out.push_back(row["block_id"]);
    return out;
  }
};

TEST_F(BlockRankingsRouteTest, RanksWithNormalisedQuery) {
  auto r = get("/market/blocks/rankings");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["source"], "tdx");
  EXPECT_EQ(b["kind"], "gn");
  EXPECT_EQ(b["metric"], "change_pct");
  EXPECT_EQ(b["order"], "desc");
  EXPECT_EQ(b["limit"], 100);
  EXPECT_EQ(b["offset"], 0);
  // g5 counts towards the total although it has no value to rank by.
  EXPECT_EQ(b["total"], 6);
  EXPECT_EQ(b["error"], "");
  EXPECT_EQ(b["active"], false);
  // No meta_ts or data_version in the snapshot: the catalogue's updated_at.
  EXPECT_EQ(b["meta_ts"], "2024-01-03");
  EXPECT_EQ(b["data_version"], "2024-01-03");
  // g4 leads with 2 % and g0 closes the valued blocks with -2 %; g5 follows them.
  EXPECT_EQ(ids(b), (std::vector<std::string>{"g4", "g3", "g2", "g1", "g0", "g5"}));
  EXPECT_EQ(b["data"][0]["rank"], 1);
  EXPECT_EQ(b["data"][5]["change_pct"], nullptr);

  struct Case {
    // Ascending still leaves g5 last. By amount g3 comes before g4, as both have 300 and ties keep
    // catalogue order. "Amount" is not a known metric and ranks by change. "%2B2" decodes to "+2",
    // a valid number, and the unknown key `page` is ignored.
    const char* query;
    std::vector<std::string> ids;
    const char* metric;
    const char* order;
    // The limit after clamping, as echoed in the reply: 0 gives 1, 1000 gives 300, and none gives
    // 100.
    unsigned limit;
  } cases[] = {
      {"order=ASC", {"g0", "g1", "g2", "g3", "g4", "g5"}, "change_pct", "asc", 100},
      {"order=%20asc", {"g4", "g3", "g2", "g1", "g0", "g5"}, "change_pct", "desc", 100},
      {"metric=%20amount%20&limit=3", {"g3", "g4", "g2"}, "amount", "desc", 3},
      {"metric=Amount&limit=1", {"g4"}, "change_pct", "desc", 1},
      {"limit=0", {"g4"}, "change_pct", "desc", 1},
      {"limit=1000", {"g4", "g3", "g2", "g1", "g0", "g5"}, "change_pct", "desc", 300},
      {"limit=%2B2&offset=1&page=9", {"g3", "g2"}, "change_pct", "desc", 2},
      {"offset=6", {}, "change_pct", "desc", 100},
      {"kind=GN", {"g4", "g3", "g2", "g1", "g0", "g5"}, "change_pct", "desc", 100},
  };
  for (const Case& c : cases) {
    auto reply = get(std::string("/market/blocks/rankings?") + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    json body = json::parse(reply.body);
    EXPECT_EQ(ids(body), c.ids) << c.query;
    EXPECT_EQ(body["metric"], c.metric) << c.query;
    EXPECT_EQ(body["order"], c.order) << c.query;
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["total"], 6) << c.query;
  }
  auto offset = json::parse(get("/market/blocks/rankings?limit=2&offset=1").body);
  // Ranks count from the top of the whole list, so a page starting at offset 1 begins with rank 2.
  EXPECT_EQ(offset["data"][0]["rank"], 2);
  EXPECT_EQ(offset["data"][1]["rank"], 3);
  EXPECT_TRUE(forwarded().empty());

  // Every call shares one quote time: the first one recorded the day.
  std::ifstream in(rotation_dir() / "20240103-tdx-gn.json");
  json rotation = json::parse(in);
  ASSERT_EQ(rotation.size(), 1u);
  // The first request had the default limit of 100, so its page and the entry hold all six blocks.
  EXPECT_EQ(rotation[0]["rows"].size(), 6u);
}

TEST_F(BlockRankingsRouteTest, OnlyTheReadyChangeRankingFromTheTopRecordsTheDay) {
  // Each row ranks over a snapshot of its own quote time, so that a ranking
  // that must not be recorded would add an entry of its own.
  struct Case {
    const char* query;
    const char* quote_ts;  // "" : the waiting form
    std::size_t rows;      // rows of the entry it adds; 0: none added
  } cases[] = {
      {"", "2024-01-03T10:01:00+08:00", 6},
      {"", "2024-01-03T10:01:00+08:00", 0},  // the quote time is already recorded
      {"order=asc", "2024-01-03T10:02:00+08:00", 0},
      {"metric=amount", "2024-01-03T10:03:00+08:00", 0},
      {"offset=1", "2024-01-03T10:04:00+08:00", 0},
      {"offset=6", "2024-01-03T10:05:00+08:00", 0},
      {"", "", 0},
      {"limit=2", "2024-01-03T10:06:00+08:00", 2},
      {"metric=Amount&order=DESC&kind=GN", "2024-01-03T10:07:00+08:00", 6},
  };
  json rows = json::array();
  // The same quotes serve each case, so g4 leads every descending ranking and the cases differ in
  // query and quote time alone.
  for (int i = 0; i < 5; ++i) rows.push_back(testing::sector_quote_row(std::to_string(600000 + i), i - 2));
  // Entries expected so far; the file is carried from case to case, so a wrongly added entry fails
  // at the case that added it.
  std::size_t entries = 0;
  for (const Case& c : cases) {
    write_snapshot(rows, c.quote_ts);
    market::clear_file_generations();  // a rewrite within one mtime tick is read again
    ASSERT_EQ(get(std::string("/market/blocks/rankings?") + c.query).status, 200) << c.query;
    std::ifstream in(rotation_dir() / "20240103-tdx-gn.json");
    // Parsing without exceptions: a missing or broken file gives a discarded value, which the
    // assertion below reports together with its case. Cases that add nothing still find the file,
    // because the first one creates it.
    json rotation = json::parse(in, nullptr, false);
    ASSERT_TRUE(rotation.is_array()) << c.query << " " << c.quote_ts;
    // Three cases add an entry, at 10:01, 10:06 and 10:07. The limit=2 case records just its page
    // of two rows, and "Amount" counts as a change ranking because it is normalised first.
    if (c.rows > 0) ++entries;
    ASSERT_EQ(rotation.size(), entries) << c.query << " " << c.quote_ts;
    if (c.rows == 0) continue;
    // New entries go to the end, so the last one belongs to this case.
    EXPECT_EQ(rotation.back()["quote_ts"], c.quote_ts) << c.query;
    EXPECT_EQ(rotation.back()["rows"].size(), c.rows) << c.query;
    EXPECT_EQ(rotation.back()["rows"][0]["block_id"], "g4") << c.query;
  }
}

TEST_F(BlockRankingsRouteTest, WaitingFormForwardsAndRefusals) {
  // A snapshot without quote_ts: the waiting form with the catalogue note first.
  write_tdx_blocks("gn", json::array({{{"block_id", "g0"}, {"name", "块"}, {"members", json::array({"600000"})}}}),
                   "目录不全");
  write_snapshot(json::array({testing::sector_quote_row("600000", 1)}), "");
  json waiting = json::parse(get("/market/blocks/rankings").body);
  EXPECT_EQ(waiting["s"], "ok");
  EXPECT_EQ(waiting["total"], 0);
  EXPECT_TRUE(waiting["data"].empty());
  // The catalogue's note, then the placeholder, as this snapshot gives no error text.
  EXPECT_EQ(waiting["error"], "目录不全;等待行情快照");
  write_snapshot(json::array({testing::sector_quote_row("600000", 1)}), "", {{"error", "worker idle"}});
  // The snapshot's own error takes the placeholder's place instead of being added to it.
  EXPECT_EQ(json::parse(get("/market/blocks/rankings").body)["error"], "目录不全;worker idle");
  // Two waiting replies were served by now, and neither may even create the directory.
  EXPECT_FALSE(fs::exists(rotation_dir()));

  // The defaults are the same for each source, so ths is sent with kind=gn. Values go out as
  // given: limit stays 1000, offset=0 is kept because it was given, and the space before "a" is
  // encoded again.
  struct Forward {
    const char* target;
    const char* forwarded;
  } forwards[] = {
      {"/market/blocks/rankings?force=1", "/market/blocks/rankings?source=tdx&kind=gn&metric=change_pct&order=desc&force=1"},
      {"/market/blocks/rankings?force=1&source=ths", "/market/blocks/rankings?source=ths&kind=gn&metric=change_pct&order=desc&force=1"},
      {"/market/blocks/rankings?force=1&limit=1000&offset=0&metric=%20a",
       "/market/blocks/rankings?source=tdx&kind=gn&metric=%20a&order=desc&limit=1000&offset=0&force=1"},
  };
  for (const Forward& f : forwards) {
    EXPECT_EQ(get(f.target).body, R"({"from":"sidecar"})") << f.target;
    EXPECT_EQ(forwarded().back(), f.forwarded) << f.target;
  }
  const std::size_t before = forwarded().size();
  // Forcing takes exactly "1"; "true" and "01" are answered here, so the count stays as it was.
  EXPECT_EQ(get("/market/blocks/rankings?force=true").status, 200);
  EXPECT_EQ(get("/market/blocks/rankings?force=01").status, 200);
  EXPECT_EQ(forwarded().size(), before);
  std::filesystem::remove(snapshot_file());
  EXPECT_EQ(get("/market/blocks/rankings?source=sw&limit=3").body, R"({"from":"sidecar"})");
  // Without a snapshot the query is dropped altogether, even though source and limit were given.
  EXPECT_EQ(forwarded().back(), "/market/blocks/rankings");

  // "limit=" is refused like the others: a key that is present must hold a number, while an absent
  // one takes the default.
  for (const char* bad : {"limit=-1", "limit=x", "limit=", "limit=1&limit=2"}) {
    auto r = get(std::string("/market/blocks/rankings?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  EXPECT_NE(get("/market/blocks/rankings?limit=1&limit=2").body.find("duplicate field `limit`"), std::string::npos);
}

TEST_F(BlockRankingsRouteTest, OneSnapshotDemandPerMinute) {
  get("/market/blocks/rankings");
  get("/market/blocks/rankings");
  // The second request comes at the same clock time and must not start another snapshot.
  EXPECT_EQ(snapshot_starts(1), 1u);
  // Exactly 60 seconds is enough for the next demand to count. The test clock is moved by hand, so
  // the test does not wait.
  clock_->advance(std::chrono::seconds(60));
  get("/market/blocks/rankings");
  EXPECT_EQ(snapshot_starts(2), 2u);
}

TEST_F(BlockRankingsRouteTest, KeptSummariesFollowTheSnapshotAndTheCatalogue) {
  auto quotes = market::load_snapshot_quotes(state_->runtime, now_);
  auto catalog = market::load_block_catalog(*state_, "tdx", "gn");
  ASSERT_TRUE(quotes && catalog);
  // " GN " is normalised before the lookup and yields the very same catalogue object, not an equal
  // copy.
  EXPECT_EQ(market::load_block_catalog(*state_, "tdx", " GN ")->get(), catalog->get());
  auto summaries = block_summaries(*catalog, *quotes);
  // Compares what the two calls return, not the summaries' contents: a second computation would
  // give a different object.
  EXPECT_EQ(block_summaries(*catalog, *quotes), summaries);  // computed once
  ASSERT_EQ(summaries->size(), 6u);
  EXPECT_EQ(ids(json::parse(get("/market/blocks/rankings").body)).front(), "g4");

  // A new snapshot: g0 now leads.
  json rows = json::array();
  // g0 rises to 9 while the others fall to between -1 and -4, turning the old order round, so
  // summaries kept from the first snapshot would still put g4 first.
  for (int i = 0; i < 5; ++i) rows.push_back(testing::sector_quote_row(std::to_string(600000 + i), i == 0 ? 9 : -i));
  write_snapshot(rows, "2024-01-03T10:05:00+08:00");
  json after = json::parse(get("/market/blocks/rankings").body);
  EXPECT_EQ(ids(after).front(), "g0");
  EXPECT_EQ(after["quote_ts"], "2024-01-03T10:05:00+08:00");
  // The quote time is also carried in each row, which would show old summaries under a new header.
  EXPECT_EQ(after["data"][0]["quote_ts"], "2024-01-03T10:05:00+08:00");

  // A new catalogue generation: its blocks, over the same quote map.
  write_tdx_blocks("gn", json::array({{{"block_id", "n1"}, {"name", "新"}, {"members", json::array({"600003"})}}}));
  auto replaced = market::load_block_catalog(*state_, "tdx", "gn");
  ASSERT_TRUE(replaced);
  // `catalog` still holds the old object, so its address cannot be reused and differing pointers
  // do mean a new catalogue.
  EXPECT_NE(replaced->get(), catalog->get());
  json renewed = json::parse(get("/market/blocks/rankings").body);
  EXPECT_EQ(ids(renewed), std::vector<std::string>{"n1"});
  // 600003 is the fourth stock (i = 3) of the second snapshot, hence -3: the new block is computed
  // from the current quotes.
  EXPECT_NEAR(renewed["data"][0]["change_pct"].get<double>(), -3.0, 1e-9);
}

}  // namespace
}  // namespace orv::sectors
