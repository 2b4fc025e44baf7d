/*
 * Checks the block rotation reply through the real HTTP route instead of calling the builder.
 * Tests store a day file for the fixed clock's date, request the route and compare the reply with
 * values worked out by hand. rotation_entry makes one snapshot, write_day stores a list of them,
 * and series fetches and parses the reply. Where member order or exact digits matter, the body
 * text is searched instead. The file has to be written before the request, and a second write_day
 * in a test replaces the day that the next request sees.
 */
#include "backend/sectors/rotation_series.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/sectors/block_rotation.hpp"
#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

// An entry at hh:mm (+08:00) whose rows are (block id, rank) pairs.
json rotation_entry(const std::string& hhmm, std::vector<std::pair<std::string, json>> rows) {
  // Starts as an array so that an entry without rows stores [] and not null.
  json r = json::array();
  for (auto& [id, rank] : rows)
    r.push_back({{"block_id", id}, {"block_name", "名" + id}, {"rank", rank}, {"change_pct", 1.0}});
  return {{"ts", "2024-01-03T" + hhmm + ":00+08:00"}, {"quote_ts", "q" + hhmm}, {"rows", r}};
}

// Works on the tdx/gn file, which is also the one the route reads when the query names no source
// or kind.
class RotationSeriesRouteTest : public testing::SectorRouteTest {
 protected:
  void write_day(const json& entries) {
    test::write_plain_file(rotation_snapshot_path(data_.path(), "tdx", "gn", now_), entries.dump());
  }
  // A status other than 200 fails the test but does not stop it, so a body that is not JSON then
  // throws in the parse.
  json series(const std::string& query = "") {
    auto r = get("/market/blocks/rotation" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
};

TEST_F(RotationSeriesRouteTest, EmptyDayAndTornFile) {
  auto empty = series("?source=ths&range=all&force=1");
  EXPECT_EQ(empty, json::parse(R"({"changes":[],"data":[],"events":[],"heat_series":[],"historical_heat_series":[],
      "kind":"gn","s":"ok","source":"ths","source_name":"ths","total":0})"));
  // A day without a file is answered by the service itself with an empty reply; the sidecar is not
  // asked.
  EXPECT_TRUE(forwarded().empty());
  // The text breaks off inside a member name, so the file exists but does not parse. That is the
  // failure that hands the request to the sidecar.
  test::write_plain_file(rotation_snapshot_path(data_.path(), "tdx", "gn", now_), R"([{"quote_ts":"a","ro)");
  EXPECT_EQ(get("/market/blocks/rotation?limit=5").body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/blocks/rotation");
  // The torn file is still in place here, so a 400 shows that a bad query is rejected instead of
  // being passed on.
  EXPECT_EQ(get("/market/blocks/rotation?limit=").status, 400);
  EXPECT_EQ(get("/market/blocks/rotation?top=-1").status, 400);
}

TEST_F(RotationSeriesRouteTest, BaselineDeltasAndSingleEntry) {
  write_day(json::array({rotation_entry("09:20", {{"a", 3}}), rotation_entry("09:30", {{"a", 4}, {"b", 1}}),
                         rotation_entry("09:45", {{"a", 5}}), rotation_entry("10:00", {{"a", 9}, {"b", 2}}),
                         rotation_entry("10:05", {{"b", 2}, {"a", 2}, {"c", "x"}, {"", 1}})}));
  json s = series();
  EXPECT_EQ(s["total"], 5);
  EXPECT_EQ(s["snapshot_count"], 5);
  // The latest entry is 10:05, so the cutoff is 09:35, and 09:30 is the last entry not after it.
  EXPECT_EQ(s["baseline_ts"], "2024-01-03T09:30:00+08:00");
  EXPECT_EQ(s["latest_ts"], "2024-01-03T10:05:00+08:00");
  EXPECT_EQ(s["quote_ts"], "q10:05");
  ASSERT_EQ(s["changes"].size(), 3u);
  EXPECT_EQ(s["changes"][0]["block_id"], "b");  // equal ranks keep the stored order
  EXPECT_EQ(s["changes"][1]["block_id"], "a");
  // Deltas are older rank minus latest rank, so a climb is positive: 9 at 10:00 minus 2 gives 7,
  // and 4 at the 09:30 baseline minus 2 gives 2.
  EXPECT_EQ(s["changes"][1]["rank_delta"], 7);
  EXPECT_EQ(s["changes"][1]["previous_rank"], 9);
  EXPECT_EQ(s["changes"][1]["baseline_rank"], 4);
  EXPECT_EQ(s["changes"][1]["rank_delta_30m"], 2);
  EXPECT_EQ(s["changes"][2]["block_id"], "c");  // a text rank sorts as 9999
  EXPECT_EQ(s["changes"][2]["rank_delta"], nullptr);
  // The row with the empty id is left out of the three changes but keeps its heat series. It comes
  // last although its rank is 1, because the heat series follow the stored row order.
  EXPECT_EQ(s["heat_series"].size(), 4u);
  EXPECT_EQ(s["heat_series"][0]["cells"].size(), 5u);
  // Block b is not in the 09:20 entry, yet it gets a cell with nulls there, so the cells of each
  // block line up by snapshot.
  EXPECT_EQ(s["heat_series"][0]["cells"][0], json::parse(R"({"change_pct":null,"quote_ts":"q09:20","rank":null,
      "ts":"2024-01-03T09:20:00+08:00"})"));
  EXPECT_EQ(s["heat_series"][3]["block_id"], "");
  EXPECT_TRUE(s["historical_heat_series"].empty());

  // An unreadable time in the window is skipped; a latest time without an offset keeps the first entry.
  write_day(json::array({rotation_entry("09:20", {{"a", 3}}), rotation_entry("09:30", {{"a", 4}}),
                         {{"ts", "bad"}, {"quote_ts", "x"}, {"rows", json::array({{{"block_id", "a"}, {"change_pct", 1}}})}},
                         rotation_entry("09:45", {{"a", 5}}), rotation_entry("10:05", {{"a", 2}})}));
  // The bad time reads as 0, which lies before any real cutoff; if it were not skipped, that entry
  // would replace 09:30 as the baseline.
  EXPECT_EQ(series()["baseline_ts"], "2024-01-03T09:30:00+08:00");
  json no_offset = rotation_entry("10:05", {{"a", 2}});
  // Without an offset the latest time reads as 0 too, so there is no cutoff to search with and
  // 09:20 stays the baseline, although 09:30 is more than 30 minutes old.
  no_offset["ts"] = "2024-01-03T10:05:00";
  write_day(json::array({rotation_entry("09:20", {{"a", 3}}), rotation_entry("09:30", {{"a", 4}}), no_offset}));
  EXPECT_EQ(series()["baseline_ts"], "2024-01-03T09:20:00+08:00");
  write_day(json::array({rotation_entry("09:50", {{"a", 3}}), rotation_entry("10:00", {{"a", 4}}),
                         rotation_entry("10:05", {{"a", 2}})}));
  // With limit=1 the window holds just the 10:05 entry: there is no previous snapshot, so
  // rank_delta is null, and the baseline is the latest entry itself, so the 30-minute delta is 2 -
  // 2 = 0. The heat cells still cover three snapshots because they are taken from the day, not
  // from the limited window, and top=0 still gives one block.
  json late = series("?limit=1&top=0");
  EXPECT_EQ(late["snapshot_count"], 1);
  EXPECT_EQ(late["baseline_ts"], late["latest_ts"]);
  EXPECT_EQ(late["changes"][0]["rank_delta"], nullptr);
  EXPECT_EQ(late["changes"][0]["rank_delta_30m"], 0);
  EXPECT_EQ(late["heat_series"].size(), 1u);
  EXPECT_EQ(late["heat_series"][0]["cells"].size(), 3u);
  // No entry is as old as the 09:35 cutoff, so the first entry of the window serves as the
  // baseline.
  EXPECT_EQ(series()["baseline_ts"], "2024-01-03T09:50:00+08:00");
}

TEST_F(RotationSeriesRouteTest, EventsTable) {
  std::vector<std::pair<std::string, json>> older = {{"top", 1}, {"up5", 12}, {"up4", 11}}, newer;
  // Rows on both sides of each threshold: top was already first, new9 is just outside the first 8,
  // and up5 climbs 12 - 7 = 5 while up4 climbs 11 - 7 = 4. up4 also shows that moving into the
  // first 8 from a known rank is not a new entry.
  newer = {{"top", 1}, {"new1", 1}, {"new8", 8}, {"new9", 9}, {"up5", 7}, {"up4", 7}};
  for (int i = 0; i < 9; ++i) newer.push_back({"filler" + std::to_string(i), 20});
  newer.push_back({"late", 1});  // the 16th row never gives an event
  write_day(json::array({rotation_entry("09:30", older), rotation_entry("09:35", newer)}));
  json events = series()["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::parse(R"({"block_id":"new1","block_name":"名new1","change_pct":1.0,"label":"登顶",
      "previous_rank":null,"quote_ts":"q09:35","rank":1,"ts":"2024-01-03T09:35:00+08:00"})"));
  EXPECT_EQ(events[1]["label"], "新进前8");
  EXPECT_EQ(events[1]["block_id"], "new8");
  EXPECT_EQ(events[2]["label"], "上升5名");
  EXPECT_EQ(events[2]["previous_rank"], 12);

  // More than 18 events in the day: the 18 most recent.
  json day = json::array();
  // Each snapshot has two ids not seen before, and the first has nothing to compare with, so 11 x
  // 2 = 22 events arise. Keeping 18 drops those of n1 and n2, which leaves n3a in front.
  for (int i = 0; i < 12; ++i)
    day.push_back(rotation_entry("10:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                                 {{"n" + std::to_string(i) + "a", 1}, {"n" + std::to_string(i) + "b", 2}}));
  write_day(day);
  json many = series()["events"];
  ASSERT_EQ(many.size(), 18u);
  EXPECT_EQ(many.back()["block_id"], "n11b");
  EXPECT_EQ(many.front()["block_id"], "n3a");
}

// The window, the changes, the leading blocks and the heat cells each stop at
// their cap, whatever the query asks.
TEST_F(RotationSeriesRouteTest, WindowChangesAndHeatStopAtTheirCaps) {
  std::vector<std::pair<std::string, json>> rows;
  for (int k = 0; k < 35; ++k) rows.push_back({"b" + std::to_string(k), k + 1});
  json day = json::array();
  for (int i = 0; i < 130; ++i) {
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", 8 + i / 60, i % 60);
    day.push_back(rotation_entry(hhmm, rows));
  }
  write_day(day);
  json s = series("?limit=500&top=99");
  EXPECT_EQ(s["total"], 130);
  EXPECT_EQ(s["snapshot_count"], 120);
  ASSERT_EQ(s["data"].size(), 120u);
  // 130 entries less the 120 kept leaves index 10 as the first, which is 08:10.
  EXPECT_EQ(s["data"][0]["quote_ts"], "q08:10");
  ASSERT_EQ(s["changes"].size(), 30u);
  EXPECT_EQ(s["changes"][29]["block_id"], "b29");
  ASSERT_EQ(s["heat_series"].size(), 20u);
  ASSERT_EQ(s["heat_series"][19]["cells"].size(), 24u);
  // The last 24 of 130 entries begin at index 106, which is 09:46.
  EXPECT_EQ(s["heat_series"][19]["cells"][0]["quote_ts"], "q09:46");
}

// Objects another writer stored (blanks, members out of order, a member twice)
// come back in the service's own form, in `data` as in the rows built from them.
TEST_F(RotationSeriesRouteTest, StoredObjectsComeBackInTheWrittenForm) {
  // Written as raw text because a json value could hold neither the repeated member nor the order
  // of the members.
  test::write_plain_file(rotation_snapshot_path(data_.path(), "tdx", "gn", now_),
                         "[ {\"ts\": \"2024-01-03T10:00:00+08:00\", \"quote_ts\" : \"q\",\n"
                         "  \"rows\": [ {\"rank\": 1, \"block_id\": \"a\", \"change_pct\": 1.5,"
                         " \"extra\": {\"z\": 1, \"a\": 2, \"a\": 3}} ] } ]");
  auto r = get("/market/blocks/rotation");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body text is searched because parsing it would hide the member order. Names come back
  // sorted, and of the two "a" members the later value, 3, wins.
  EXPECT_NE(r.body.find(R"("data":[{"quote_ts":"q","rows":[{"block_id":"a","change_pct":1.5,"extra":{"a":3,"z":1},)"
                        R"("rank":1}],"ts":"2024-01-03T10:00:00+08:00"}])"),
            std::string::npos)
      << r.body;
  // In the change row the computed members are sorted in among the stored ones.
  EXPECT_NE(r.body.find(R"("extra":{"a":3,"z":1},"previous_rank":null,"rank":1,)"), std::string::npos) << r.body;
}

// Ranks are whatever 64-bit integers the file holds: their differences are
// written exactly, past what a 64-bit integer holds, and nothing overflows.
TEST_F(RotationSeriesRouteTest, ExtremeRanksGiveExactDifferences) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The difference is 9223372036854775807 - (-1), one more than a signed 64-bit integer can hold.
  write_day(json::array({rotation_entry("09:30", {{"a", big}}), rotation_entry("09:35", {{"a", -1}})}));
  auto r = get("/market/blocks/rotation");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("rank_delta":9223372036854775808)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("上升9223372036854775808名"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace orv::sectors
