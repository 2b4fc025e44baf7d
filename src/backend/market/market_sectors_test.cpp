/*
 * Runs the sector route against a real gzip file in a temporary data directory and a fake sidecar.
 * A test writes or removes the file, sends a request, and then uses forwarded() to see whether the
 * sidecar was asked and with which target.
 */
#include "backend/market/market_sectors.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/routes/market_route_test_fixture.hpp"
#include "support/market_fixtures.hpp"

namespace orv::market {
namespace {

class MarketSectorsRoute : public testing::MarketRouteTest {
 protected:
  std::filesystem::path sector_file() const {
    return data_.path() / "runtime" / "market_data_cache" / "sector-metadata.json.gz";
  }
  void write_sectors(const std::string& json_text) { test::write_gz_file(sector_file(), json_text); }
};

TEST_F(MarketSectorsRoute, AnswersFromTheFile) {
  struct Case {
    const char* name;
    const char* document;
    const char* expected;
  };
  // Expected bodies are compared byte for byte. The first case also shows that row members come
  // out sorted: `z` is written first in the file but follows `code` in the reply.
  const Case cases[] = {
      {"rows win over data",
       R"({"data_version":"v7","updated_at":"2024-01-02","meta_ts":"m","rows":[{"z":1,"code":"801010"}],"data":[{"x":2}]})",
       R"({"data":[{"code":"801010","z":1}],"data_version":"v7","error":"","meta_ts":"2024-01-02","s":"ok","source":"client_cache","stale":false})"},
      {"only data", R"({"meta_ts":"m","data":[{"name":"银行"}]})",
       R"({"data":[{"name":"银行"}],"data_version":"unknown","error":"","meta_ts":"m","s":"ok","source":"client_cache","stale":false})"},
      {"neither", R"({"provider_aliases":[]})",
       R"({"data":[],"data_version":"unknown","error":"","meta_ts":"","s":"ok","source":"client_cache","stale":false})"},
      {"empty rows still win", R"({"rows":[],"data":[{"x":2}]})",
       R"({"data":[],"data_version":"unknown","error":"","meta_ts":"","s":"ok","source":"client_cache","stale":false})"},
  };
  for (const auto& c : cases) {
    write_sectors(c.document);
    // Only the exact text "1" forces a refresh: "true" and " 1" (decoded from %201) still read the
    // file.
    for (const char* target : {"/market/sectors", "/market/sectors?force=true", "/market/sectors?force=%201"}) {
      auto r = get(target);
      EXPECT_EQ(r.status, 200) << c.name << " " << target;
      EXPECT_EQ(r.body, c.expected) << c.name << " " << target;
    }
  }
  // Covers all twelve requests above, four files with three targets each.
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(MarketSectorsRoute, HandsTheRequestToTheSidecarWhenTheFileCannotServe) {
  struct Case {
    const char* name;
    std::string bytes;  // written as is (not gzip); empty: no file
  };
  const Case cases[] = {{"missing", ""}, {"not gzip", "{\"rows\":[]}"}};
  for (const auto& c : cases) {
    // Clears what the previous round left; removing a file that does not exist is not an error.
    std::filesystem::remove(sector_file());
    if (!c.bytes.empty()) {
      std::filesystem::create_directories(sector_file().parent_path());
      std::ofstream(sector_file(), std::ios::binary) << c.bytes;
    }
    auto r = get("/market/sectors?other=1");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, R"({"from":"sidecar"})") << c.name;
  }
  // A row that is not an object breaks the file as well.
  write_sectors(R"({"rows":[1]})");
  EXPECT_EQ(get("/market/sectors").body, R"({"from":"sidecar"})");
  // The three forwarded targets are bare: the `other=1` of the first two requests was not passed
  // on.
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"/market/sectors", "/market/sectors", "/market/sectors"}));
}

TEST_F(MarketSectorsRoute, ForceGoesToTheSidecarWithoutReadingAndQueryIsChecked) {
  // A readable file is in place, so a sidecar reply can only come from the force rule.
  write_sectors(R"({"rows":[]})");
  auto forced = get("/market/sectors?force=1");
  EXPECT_EQ(forced.body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"/market/sectors?force=1"}));
  auto twice = get("/market/sectors?force=1&force=1");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `force`");
  // The count is still one, so the repeated member was refused before anything was forwarded.
  EXPECT_EQ(forwarded().size(), 1u);
}

}  // namespace
}  // namespace orv::market
