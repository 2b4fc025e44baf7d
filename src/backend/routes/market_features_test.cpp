/*
 * Checks whether a market feature request is answered from gzip files on disk or forwarded to the
 * sidecar. The tests write packages with a chosen age into the service's data folder, send
 * requests through the running service, and compare both the reply and the list of targets the
 * sidecar received. That list grows over a test, so the expected counts and the order of the
 * requests depend on each other.
 */
#include "backend/routes/market_features.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>


#include <nlohmann/json.hpp>

#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "backend/routes/market_route_test_fixture.hpp"
#include "support/market_fixtures.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNowSecs = market::testing::kMarketRouteNowSecs;

class MarketFeatureRoutesTest : public market::testing::MarketRouteTest {
 protected:
  fs::path feature_file(const std::string& name) const {
    return data_.path() / "runtime" / "tushare_feature_cache" / name;
  }
  // Sets the file's times to `age` seconds before the fixed service clock, so freshness does not
  // depend on when the test runs. The hot package is too old at 1801 and fresh at 60.
  void write_feature(const std::string& name, const std::string& doc, std::int64_t age) {
    test::write_gz_file(feature_file(name), doc);
    timespec times[2] = {{kNowSecs - age, 0}, {kNowSecs - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, feature_file(name).c_str(), times, 0), 0);
  }
};

TEST_F(MarketFeatureRoutesTest, PackageRoutesAnswerFromDiskOrForward) {
  const std::string hot = R"({"sections":{"a b":[{"n":1},{"n":2},{"n":3},{"n":4},{"n":5},{"n":6}]}})";
  write_feature("market-hot-full.json.gz", hot, 1801);
  // The encoded limit is "+5"; it is read as a number, so the sidecar gets limit=5 while the
  // section keeps its encoded space.
  auto stale = get("/market/hot?section=a%20b&limit=%2B5");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, R"({"from":"sidecar"})");
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded().back(), "/market/hot?section=a%20b&limit=5");

  write_feature("market-hot-full.json.gz", hot, 60);
  // Offset 4 of six rows leaves only rows 5 and 6, although the limit is 5; total still counts the
  // whole section.
  auto fresh = get("/market/hot?section=a%20b&limit=%2B5&offset=4");
  EXPECT_EQ(fresh.status, 200);
  ASSERT_NE(fresh.header("content-type"), nullptr);
  EXPECT_EQ(*fresh.header("content-type"), "application/json");
  EXPECT_EQ(fresh.body,
            R"({"as_of_date":null,"data":[{"n":5},{"n":6}],"data_version":null,"dates":[],"error":"","kind":"hot",)"
            R"("limit":5,"offset":4,"s":"ok","section":"a b","source":"client_cache","stale":false,"total":6,)"
            R"("updated_at":null})");
  EXPECT_EQ(forwarded().size(), 1u);

  // force=1 reads no file.
  const auto decodes = market::file_generation_decodes();
  // The file is made anew after the decode count was taken, so reading it now should need another
  // decode; the equal count below shows there was none.
  fs::remove(feature_file("market-hot-full.json.gz"));
  write_feature("market-hot-full.json.gz", hot, 60);
  auto forced = get("/market/hot?force=1&section=x");
  EXPECT_EQ(forced.body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/hot?section=x&force=1");
  EXPECT_EQ(market::file_generation_decodes(), decodes);

  auto bad = get("/market/hot?limit=-1");
  EXPECT_EQ(bad.status, 400);
  auto repeated = get("/market/top-list?section=a&section=b");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_NE(repeated.body.find("duplicate field `section`"), std::string::npos);
  // Only the stale and the forced request were forwarded; the two refused queries added nothing.
  EXPECT_EQ(forwarded().size(), 2u);

  // Every package route names its own sidecar path.
  for (const char* path : {"/market/index-metadata", "/market/limit", "/market/top-list", "/market/moneyflow/recent",
                           "/market/daily-basic/latest"}) {
    get(std::string(path) + "?offset=1");
    // No package was written for these routes, so each request falls through to the sidecar with
    // its offset.
    EXPECT_EQ(forwarded().back(), std::string(path) + "?offset=1");
  }
}

TEST_F(MarketFeatureRoutesTest, LatestLimitLists) {
  auto bare = get("/market/limit/latest");
  EXPECT_EQ(bare.body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().back(), "/market/limit/latest");
  get("/market/limit/latest?realtime=off");
  // "off" is not one of the off words, so this still counts as realtime on and keeps its query.
  EXPECT_EQ(forwarded().back(), "/market/limit/latest?realtime=off");
  get("/market/limit/latest?realtime=");
  // An empty value counts as on too, but the empty parameter is left out of the forwarded target.
  EXPECT_EQ(forwarded().back(), "/market/limit/latest");
  get("/market/limit/latest?realtime=0&force=1&limit=3");
  // Force outweighs realtime=0, and the parameters are forwarded in a fixed order, not in the
  // order received.
  EXPECT_EQ(forwarded().back(), "/market/limit/latest?limit=3&force=1&realtime=0");
  // Realtime off without a package: the bare path, whatever the query said.
  get("/market/limit/latest?realtime=N&section=x&limit=2");
  EXPECT_EQ(forwarded().back(), "/market/limit/latest");
  const std::size_t before = forwarded().size();

  // Two dc shards; the newer one declares a wrong size.
  auto write_shard = [&](const std::string& file, const std::string& rows) {
    // The size and digest are taken from the written file, as read back, not from the JSON text.
    test::write_gz_file(feature_file(file), R"({"rows":)" + rows + "}");
    std::string bytes = test::read_file_or_empty(feature_file(file));
    return std::make_pair(bytes.size(), market::digest_sha256_hex(bytes));
  };
  auto [old_size, old_sha] = write_shard("dc-0104.json.gz", R"([{"trade_date":"20240104","s":"old"}])");
  auto [new_size, new_sha] = write_shard("dc-0105.json.gz", R"([{"trade_date":"20240105","s":"new"}])");
  // The declared size of the newer shard is one byte too large while its digest is right, so the
  // size check alone must notice it.
  json package = {{"sections",
                   {{"dc",
                     {{"shards", json::array({{{"date", "2024-01-04"}, {"file", "dc-0104.json.gz"},
                                               {"sha256", old_sha}, {"bytes", old_size}},
                                              {{"date", "2024-01-05"}, {"file", "dc-0105.json.gz"},
                                               {"sha256", new_sha}, {"bytes", new_size + 1}}})}}},
                    {"ths", json::array()}}}};
  write_feature("market-limit-full.json.gz", package.dump(), 60);
  fs::remove(feature_file("dc-0104.json.gz"));  // never needed
  auto cached = get("/market/limit/latest?realtime=%20No%20");
  EXPECT_EQ(cached.status, 200);
  // The newer shard's rows are served despite the mismatch, and the reply says so in `error` and
  // `stale`. The package is only 60 s old, so its age is not what makes it stale.
  EXPECT_EQ(cached.body,
            R"({"as_of_date":"2024-01-05","data_version":null,"error":"dc:shard_sha_mismatch_fallback","kind":"limit",)"
            R"("s":"ok","sections":{"dc":{"data":[{"trade_date":"20240105","s":"new"}],"total":1,)"
            R"("trade_date":"2024-01-05"},"ths":{"data":[],"total":0,"trade_date":""}},"source":"client_cache",)"
            R"("stale":true,"updated_at":null})");
  EXPECT_EQ(forwarded().size(), before);

  // The package route itself leaves a sharded section to the sidecar.
  get("/market/limit?section=dc");
  EXPECT_EQ(forwarded().back(), "/market/limit?section=dc");
}

}  // namespace
}  // namespace orv
