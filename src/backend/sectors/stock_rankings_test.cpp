/*
 * Checks the rankings route's filtering, ordering, paging and fallback by sending it requests over
 * small fixture files. Before each test, SetUp writes the universe, fundamentals and snapshot that
 * the route ranks. The first test expects answers built from those files with nothing forwarded;
 * the second deletes one file and expects the sidecar's reply. Expected lists depend on the
 * fixture's row order as well as its values, so a changed or moved row can alter several cases.
 */
#include "backend/sectors/stock_rankings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

class StockRankingsRouteTest : public testing::SectorRouteTest {
 protected:
  void SetUp() override {
    // Spellings vary on purpose: "sz" and "SZSE" are found under universe=SZ, "SZE" is not, and
    // 830001 with no exchange is found under bj. An empty status or list date does not exclude a
    // row.
    struct Stock {
      const char* code;
      const char* exchange;
      const char* board;
      const char* status;
      const char* list_date;
      double change;
    } stocks[] = {
        {"600001", "SH", "主板", "", "20100101", 1},       {"600002", "SH", "主板", "D", "", 9},
        {"000001", "sz", "主板", "L", "", 2},              {"000002", "SZSE", "创业板", "active", "", -2},
        {"300001", "SZE", "创业板", "", "", 6},            {"688001", "SHSE", "科创板", "", "", 3},
        {"830001", "", "北交所", "", "", 4},               {"600003", "SH", "主板", "", "2023-12-27", 7},
        {"600004", "SH", "主板", "", "20231226", 0.5},     {"600005", "SH", "主板", "", "", 35},
        {"600007", "SH", "主板", "", "", -31.5},           {"600008", "SH", "主板", "", "", 1},
    };
    json universe = json::array(), rows = json::array();
    for (const Stock& s : stocks) {
      universe.push_back({{"symbol", s.code}, {"exchange", s.exchange}, {"board", s.board}, {"status", s.status},
                          {"list_date", s.list_date}, {"name", std::string("股") + s.code}});
      rows.push_back(testing::sector_quote_row(s.code, s.change, 100));
    }
    json zero_close = testing::sector_quote_row("600006", 1);
    zero_close["prev_close"] = 0;
    // Listed here so that only its zero prev_close can keep 600006 out of the ranking.
    universe.push_back({{"symbol", "600006"}, {"exchange", "SH"}});
    rows.push_back(zero_close);
    rows.push_back(testing::sector_quote_row("600009", 5));  // not in the universe
    write_universe(universe);
    write_fundamentals(json::array());
    // Listing ages run up to this date: 2023-12-27 is 7 days back and dropped, 20231226 is 8 and
    // kept.
    write_snapshot(rows, "2024-01-03T10:00:00+08:00", {{"source", "tdx_live"}});
  }
  std::vector<std::string> codes(const std::string& query) {
    auto r = get("/market/rankings" + query);
    EXPECT_EQ(r.status, 200) << query << r.body;
    std::vector<std::string> out;
    // The named object keeps the parsed rows alive during the loop. The status check above does
    // not stop the helper, so a body that is not JSON throws here.
    const json body = json::parse(r.body);
    for (auto& row : body["data"]) out.push_back(row["symbol"]);
    return out;
  }
};

TEST_F(StockRankingsRouteTest, FiltersAndOrder) {
  json all = json::parse(get("/market/rankings").body);
  EXPECT_EQ(all["s"], "ok");
  EXPECT_EQ(all["metric"], "change_pct");
  EXPECT_EQ(all["order"], "desc");
  EXPECT_EQ(all["universe"], "all");
  EXPECT_EQ(all["limit"], 100);
  EXPECT_EQ(all["source"], "data_server+tdx_live");
  EXPECT_EQ(all["from_disk_cache"], true);
  EXPECT_EQ(all["total"], 9);
  // Status D, a listing 7 days old, |change| 35, prev_close 0 and codes outside the universe are left out;
  // 600001 and 600008 tie and keep the snapshot order.
  EXPECT_EQ(codes(""), (std::vector<std::string>{"300001", "830001", "688001", "000001", "600001", "600008", "600004",
                                                 "000002", "600007"}));
  // Universe names are trimmed and case-insensitive, but " asc" with its blank sorts descending:
  // sh gives 3, 1, 1, 0.5, -31.5, so offset 4 is 600007. Limit 0 still returns one row, and hk
  // selects from all rows.
  struct Case {
    const char* query;
    std::vector<std::string> codes;
  } cases[] = {
      {"?universe=SZ", {"000001", "000002"}},
      {"?universe=sse&order=ASC", {"600007", "600004", "600001", "600008", "688001"}},
      {"?universe=bj", {"830001"}},
      {"?universe=%20Main%20&limit=2", {"000001", "600001"}},
      {"?universe=chinext", {"300001", "000002"}},
      {"?universe=star", {"688001"}},
      {"?universe=hk&limit=0", {"300001"}},
      {"?universe=sh&order=%20asc&offset=4", {"600007"}},
      {"?universe=sh&offset=40", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(codes(c.query), c.codes) << c.query;
  // The unrecognised universe is echoed as sent, while the limit is capped.
  json hk = json::parse(get("/market/rankings?universe=hk&limit=5000").body);
  EXPECT_EQ(hk["universe"], "hk");
  EXPECT_EQ(hk["limit"], 1000);
  // By amount the 35 % row counts; the trimmed metric is kept, an unknown one is change_pct.
  json amount = json::parse(get("/market/rankings?metric=%20amount%20&universe=sh").body);
  EXPECT_EQ(amount["metric"], "amount");
  // Five sh rows from the change ranking plus 600005; 600006 stays out for this metric too.
  EXPECT_EQ(amount["total"], 6);
  EXPECT_EQ(json::parse(get("/market/rankings?metric=month_change_pct").body)["metric"], "change_pct");
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(StockRankingsRouteTest, SidecarWhenFilesAreMissingAndRefusals) {
  // A malformed limit is refused before any snapshot start.
  EXPECT_EQ(get("/market/rankings?limit=abc").status, 400);
  EXPECT_EQ(snapshot_starts(), 0u);
  // Even an empty fundamentals list lets the route answer itself; without the file it forwards.
  std::filesystem::remove(test::market_cache_file(data_.path(), "market-fundamentals.json.gz"));
  EXPECT_EQ(get("/market/rankings?metric=amount&universe=sh").body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/rankings");
  get("/market/rankings");
  EXPECT_EQ(snapshot_starts(1), 1u);
}

}  // namespace
}  // namespace orv::sectors
