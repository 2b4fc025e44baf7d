/*
 * Tests the reply cache and key folding directly, then the whole route over a fixture of disk
 * files, a fake sidecar and a movable clock. The route tests change a file or advance the clock
 * between requests, and the next body shows whether the cache or a new assembly answered. Because
 * the cache is process-wide, SetUp clears it before writing the files, or replies would leak from
 * one test into the next.
 */
#include "backend/sectors/market_panorama.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

TEST(PanoramaCacheTest, ExpiryAndEvictionOfTheEarliest) {
  PanoramaCache cache(kPanoramaCacheCapacity, kPanoramaCacheLifetime);
  PanoramaCache::TimePoint t0{std::chrono::hours(1)};
  auto key = [](int i) { return PanoramaCacheKey{"tdx", "gn", std::to_string(i), ""}; };
  // Entries are one millisecond apart, so key 0 expires first and is the one that the 65th insert
  // must push out.
  for (int i = 0; i < 64; ++i) cache.insert(key(i), "r" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(cache.size(), 64u);
  cache.insert(key(64), "r64", t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.lookup(key(0), t0 + std::chrono::milliseconds(101)));
  EXPECT_EQ(cache.lookup(key(1), t0 + std::chrono::milliseconds(101)), "r1");
  EXPECT_EQ(cache.lookup(key(64), t0 + std::chrono::milliseconds(101)), "r64");
  // Strictly after now: an entry is gone at its expiry instant.
  EXPECT_FALSE(cache.lookup(key(1), t0 + std::chrono::milliseconds(1) + kPanoramaCacheLifetime));
  // Only key 1 had reached its expiry, and the failed lookup removed it: 64 - 1 = 63.
  EXPECT_EQ(cache.size(), 63u);
}

TEST(PanoramaCacheTest, KeyFolding) {
  // The two queries differ in case, padding, `force`, and absent against empty name, none of which
  // may split the cache.
  PanoramaQuery a{" TDX ", std::nullopt, " 880001 ", std::nullopt, std::nullopt};
  PanoramaQuery b{"tdx", "GN", "880001", "", "1"};
  EXPECT_EQ(panorama_cache_key(a), panorama_cache_key(b));
  EXPECT_EQ(panorama_cache_key(PanoramaQuery{}), (PanoramaCacheKey{"tdx", "gn", "", ""}));
  EXPECT_NE(panorama_cache_key(PanoramaQuery{"x"}), panorama_cache_key(PanoramaQuery{"tdx"}));
}

class MarketPanoramaRouteTest : public testing::SectorRouteTest {
 protected:
  void SetUp() override {
    panorama_cache().clear();
    json rows = json::array(), universe = json::array();
    // Change runs from -5 to 6 while speed runs from 6 to -5, so 600011 leads by change and 600000
    // by speed. A ranking that used the wrong metric would show the wrong first symbol.
    for (int i = 0; i < 12; ++i) {
      const std::string code = std::to_string(600000 + i);
      json row = testing::sector_quote_row(code, i - 5);
      row["speed"] = 6 - i;
      rows.push_back(row);
      universe.push_back({{"symbol", code}, {"exchange", "SH"}, {"board", "主板"}});
    }
    // The error is padded on purpose: the replies must show it trimmed, as "snap".
    write_snapshot(rows, "2024-01-03T10:00:00+08:00", {{"error", " snap "}});
    write_universe(universe);
    write_fundamentals(json::array());
    // b2 holds the two strongest stocks but is listed second, so only ranking by change can bring
    // it to the front.
    write_tdx_blocks("gn", json::array({{{"block_id", "b1"}, {"name", "弱"}, {"members", json::array({"600000"})}},
                                        {{"block_id", "b2"}, {"name", "强"}, {"members", json::array({"600011", "600010"})}}}));
  }
  // Only this exact target gets the limit body; other requests get the base fixture's answer.
  test::FakeReply sidecar_reply(const test::FakeRequest& r) override {
    if (r.target == "/market/limit/latest?realtime=1")
      return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, limit_body_};
    return SectorRouteTest::sidecar_reply(r);
  }
  void write_limit_package() {
    test::write_gz_file(data_.path() / "runtime" / "tushare_feature_cache" / "market-limit-full.json.gz",
                        R"({"updated_at":"u","sections":{"ths":[{"trade_date":"20240103","c":1}]}})");
  }
  // An `s` other than "ok" is refused as a live payload, so by default the route turns to the disk
  // package.
  std::string limit_body_ = R"({"s":"error","error":"no live"})";
};

TEST_F(MarketPanoramaRouteTest, AssemblesRankingsBlocksMembersAndLimits) {
  auto r = get("/market/panorama/latest");
  ASSERT_EQ(r.status, 200) << r.body;
  json p = json::parse(r.body);
  EXPECT_EQ(p["s"], "ok");
  EXPECT_EQ(p["source"], "data_server+ranking_tdx");
  EXPECT_EQ(p["rankings"]["universe"], "all");
  EXPECT_EQ(p["rankings"]["change_up"]["data"][0]["symbol"], "600011");
  EXPECT_EQ(p["rankings"]["change_down"]["data"][0]["symbol"], "600000");
  EXPECT_EQ(p["rankings"]["speed_up"]["data"][0]["symbol"], "600000");
  // Twelve stocks qualify, but a ranking holds at most 10.
  EXPECT_EQ(p["rankings"]["speed_down"]["data"].size(), 10u);
  EXPECT_EQ(p["blocks"]["data"][0]["block_id"], "b2");
  EXPECT_EQ(p["selected_block"], json::parse(R"({"block_id":"b2","block_name":"强"})"));
  EXPECT_EQ(p["block_members"]["total"], 2);
  EXPECT_EQ(p["block_members"]["data"][0]["symbol"], "600011");
  // Sidecar answered s "error": no package either, so the error object closes the joined error.
  EXPECT_EQ(p["limit"], json::parse(R"({"error":"limit latest unavailable","s":"error","sections":{}})"));
  // The snapshot note comes once on its own and once inside the block ranking's error.
  EXPECT_EQ(p["error"], "snap;snap;limit latest unavailable");

  // Another block id means another key, so this is assembled anew without `force`.
  auto chosen = json::parse(get("/market/panorama/latest?block_id=b1").body);
  EXPECT_EQ(chosen["selected_block"], json::parse(R"({"block_id":"b1","block_name":""})"));
  EXPECT_EQ(chosen["block_members"]["block_id"], "b1");
  auto missing = json::parse(get("/market/panorama/latest?block_id=nope").body);
  EXPECT_EQ(missing["block_members"], json::parse(R"({"block_id":"nope","data":[],"error":"not_found","s":"error"})"));
  EXPECT_EQ(missing["s"], "ok");

  write_limit_package();
  // The default key was cached by the first request, so `force=1` is needed for the new package to
  // show.
  auto disk = json::parse(get("/market/panorama/latest?force=1").body);
  EXPECT_EQ(disk["limit"]["sections"]["ths"]["total"], 1);
  EXPECT_EQ(disk["error"], "snap;snap");
  limit_body_ = R"({"s":"ok","sections":{"live":1},"error":"late"})";
  auto live = json::parse(get("/market/panorama/latest?force=1").body);
  // The live object is passed on whole, and its own error closes the joined one.
  EXPECT_EQ(live["limit"], json::parse(limit_body_));
  EXPECT_EQ(live["error"], "snap;snap;late");
  // The sidecar may be asked for limits, but no panorama request may reach it when the assembly
  // succeeds.
  const auto targets = forwarded();
  EXPECT_TRUE(std::none_of(targets.begin(), targets.end(),
                           [](const std::string& t) { return t.starts_with("/market/panorama/"); }));
}

TEST_F(MarketPanoramaRouteTest, CachedTwentySecondsOnTheTaskClock) {
  // The padded, upper-case source folds to the default key, so the plain requests below hit this
  // entry.
  const std::string first = get("/market/panorama/latest?source=%20TDX%20").body;
  write_snapshot(json::array({testing::sector_quote_row("600000", 1)}), "2024-01-03T10:01:00+08:00");
  EXPECT_EQ(get("/market/panorama/latest").body, first);
  // `force=true` is still answered from the cache; `force=1` below is not.
  EXPECT_EQ(get("/market/panorama/latest?force=true").body, first);
  clock_->advance(std::chrono::seconds(19));
  EXPECT_EQ(get("/market/panorama/latest").body, first);
  const std::string forced = get("/market/panorama/latest?force=1").body;
  EXPECT_NE(forced, first);
  EXPECT_EQ(json::parse(forced)["quote_ts"], "2024-01-03T10:01:00+08:00");
  // The forced reply refreshed the entry.
  clock_->advance(std::chrono::seconds(19));
  // This is 38 s after the first reply but 19 s after the forced one. One second more reaches the
  // 20 s expiry.
  EXPECT_EQ(get("/market/panorama/latest").body, forced);
  clock_->advance(std::chrono::seconds(1));
  write_snapshot(json::array({testing::sector_quote_row("600000", 2)}), "2024-01-03T10:02:00+08:00");
  EXPECT_EQ(json::parse(get("/market/panorama/latest").body)["quote_ts"], "2024-01-03T10:02:00+08:00");
}

TEST_F(MarketPanoramaRouteTest, SidecarWhenTheAssemblyFails) {
  // Without a snapshot the assembly fails, so the request goes to the sidecar with its query
  // unchanged, and that answer is not cached.
  std::filesystem::remove(snapshot_file());
  auto r = get("/market/panorama/latest?source=sw&kind=&block_id=x");
  EXPECT_EQ(r.body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/panorama/latest?source=sw&kind=&block_id=x");
  EXPECT_EQ(panorama_cache().size(), 0u);
  EXPECT_EQ(get("/market/panorama/latest?kind=a&kind=b").status, 400);
}

}  // namespace
}  // namespace orv::sectors
