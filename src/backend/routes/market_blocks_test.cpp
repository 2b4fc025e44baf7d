/*
 * Tests the block routes by comparing each reply with the list of requests that reached the
 * sidecar. The tests start without cache files, then write small ones and ask again, so the same
 * route is seen both forwarding and answering locally. The length of the forwarded list is the
 * proof of a local answer, which is why it is noted before a group of requests and compared
 * afterwards.
 */
#include "backend/routes/market_blocks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/market/watch_pool_store.hpp"
#include "backend/routes/market_route_test_fixture.hpp"
#include "support/market_fixtures.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the paths of the cache files inside the test's data directory. The tdx files are plain
// JSON, one for each kind, while the ths and sw files are compressed and hold several kinds or
// levels in one.
class MarketBlockRoutesTest : public market::testing::MarketRouteTest {
 protected:
  fs::path tdx_file(const std::string& kind) const {
    return data_.path() / "runtime" / "tdx_block_cache" / (kind + ".json");
  }
  fs::path ths_file() const {
    return data_.path() / "runtime" / "sector_taxonomy_cache" / "sector-taxonomy-ths.json.gz";
  }
  fs::path sw_file() const { return test::market_cache_file(data_.path(), "sector-metadata.json.gz"); }
};

TEST_F(MarketBlockRoutesTest, BlocksFromFilesOrTheSidecar) {
  // Missing files: the sidecar, with the values as received, percent-encoded.
  struct Forward {
    const char* target;
    const char* forwarded;
  } forwards[] = {
      {"/market/blocks", "/market/blocks?source=tdx&kind=gn"},
      {"/market/blocks?source=SW&kind=L1", "/market/blocks?source=SW&kind=L1"},
      {"/market/blocks?source=ths", "/market/blocks?source=ths&kind=I"},
      {"/market/blocks?source=a%20b%26&kind=%E8%A1%8C%E4%B8%9A", "/market/blocks?source=a%20b%26&kind=%E8%A1%8C%E4%B8%9A"},
      {"/market/blocks?kind=../../x", "/market/blocks?source=tdx&kind=..%2F..%2Fx"},
  };
  for (const auto& f : forwards) {
    auto r = get(f.target);
    EXPECT_EQ(r.body, R"({"from":"sidecar"})") << f.target;
    EXPECT_EQ(forwarded().back(), f.forwarded) << f.target;
  }

  // Each file holds a single block that fits the requests below, so every total is 1.
  test::write_plain_file(tdx_file("gn"), R"({"updated_at":"u","data":[{"block_id":"g1","name":"一","members":["600000"]}]})");
  test::write_gz_file(sw_file(), R"({"rows":[{"level":1,"sector_code":"a","sector_name":"甲","members":["1"]}]})");
  test::write_gz_file(ths_file(), R"({"rows":[{"type_code":"I","sector_code":"b","members":["1"]}]})");
  test::write_plain_file(market::watch_pool_store_path(data_.path()),
                         R"({"items":[{"id":"p","name":"池","entries":[{"symbol":"600000"}]}]})");
  const std::size_t before = forwarded().size();
  struct Local {
    const char* target;
    const char* source;
    const char* kind;
    int total;
  } locals[] = {
      {"/market/blocks", "tdx", "gn", 1},
      {"/market/blocks?source=SW&kind=L1", "sw", "l1", 1},
      {"/market/blocks?source=%20THS%20", "ths", "I", 1},
      {"/market/blocks?source=custom", "user_watch_pool", "custom", 1},
      {"/market/blocks?force=true", "tdx", "gn", 1},
      {"/market/blocks?force=01", "tdx", "gn", 1},
  };
  // Local answers carry normalised names: SW with L1 gives sw and l1, THS with spaces around it
  // gives ths, and custom gives user_watch_pool.
  for (const auto& l : locals) {
    auto r = get(l.target);
    ASSERT_EQ(r.status, 200) << l.target;
    json c = json::parse(r.body);
    EXPECT_EQ(c["source"], l.source) << l.target;
    EXPECT_EQ(c["kind"], l.kind) << l.target;
    EXPECT_EQ(c["total"], l.total) << l.target;
  }
  EXPECT_EQ(forwarded().size(), before);

  get("/market/blocks?source=sw&force=1");
  // The default kind is gn for sw as well, although the menu uses l2 for that source.
  EXPECT_EQ(forwarded().back(), "/market/blocks?source=sw&kind=gn&force=1");
  auto repeated = get("/market/blocks?source=tdx&source=sw");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_NE(repeated.body.find("duplicate field `source`"), std::string::npos);
  // Only the forced request was added; the one with a repeated field was refused before any
  // forwarding.
  EXPECT_EQ(forwarded().size(), before + 1);
}

// Checks which sources the menu lists as the files appear, and the exact form of an entry.
TEST_F(MarketBlockRoutesTest, SectorSourcesListing) {
  auto empty = get("/market/sector-sources");
  EXPECT_EQ(empty.body, R"({"data":[],"default_source":"tdx","s":"ok","total":0})");

  test::write_plain_file(tdx_file("gn"), R"({"updated_at":"u","data":[]})");
  test::write_gz_file(sw_file(), R"({"rows":[{"level":1,"sector_code":"a","members":["1"]}]})");  // no level 2
  test::write_gz_file(ths_file(), R"({"updated_at":"t","data_version":"d","rows":[{"type_code":"I","sector_code":"b","members":["1"]}]})");
  auto listed = get("/market/sector-sources");
  ASSERT_EQ(listed.status, 200);
  json r = json::parse(listed.body);
  // Two of three remain: tdx is listed although its catalogue is empty, while sw is left out
  // because its file has no rows for l2.
  ASSERT_EQ(r["total"], 2);
  // The tdx file has no data_version, so its updated_at value "u" serves for both members.
  EXPECT_EQ(r["data"][0], json::parse(R"({"available":true,"data_version":"u","default_kind":"gn",
      "kinds":[{"kind":"default","label":"综合"},{"kind":"gn","label":"概念"},{"kind":"fg","label":"风格"},
      {"kind":"zs","label":"指数"},{"kind":"all","label":"全部"}],"label":"通达信","source":"tdx",
      "source_name":"通达信","total":0,"updated_at":"u"})"));
  EXPECT_EQ(r["data"][1]["source"], "ths");
  EXPECT_EQ(r["data"][1]["default_kind"], "I");
  EXPECT_EQ(r["data"][1]["total"], 1);
  EXPECT_EQ(r["data"][1]["kinds"].size(), 8u);
  EXPECT_EQ(r["data"][1]["data_version"], "d");
  EXPECT_TRUE(forwarded().empty());

  get("/market/sector-sources?force=1");
  EXPECT_EQ(forwarded().back(), "/market/sector-sources?force=1");
  // The repeated field is refused even though both values agree.
  EXPECT_EQ(get("/market/sector-sources?force=1&force=1").status, 400);
}

}  // namespace
}  // namespace orv
