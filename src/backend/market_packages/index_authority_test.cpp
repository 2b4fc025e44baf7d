#include "backend/market_packages/index_authority.hpp"

#include <gtest/gtest.h>

#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

TEST(IndexAuthority, SectorIndexSymbols) {
  auto set = sector_index_symbols_from_document(R"({"rows":[
    {"symbol":"ZZ.H30597","sector_category":"theme"},
    {"symbol":"SZ.399001","sector_category":"industry"},
    {"symbol":"SH.000300","sector_category":"Industry"},
    {"symbol":"GZ.399002","sector_category":["theme"]},
    {"symbol":"SH.000001"},
    {"symbol":7,"sector_category":"theme"},
    "not a row"]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (SectorIndexSet{"ZZ.H30597", "SZ.399001"}));
  EXPECT_FALSE(sector_index_symbols_from_document("{"));
  EXPECT_FALSE(sector_index_symbols_from_document(R"({"rows":{}})"));
  EXPECT_TRUE(builtin_sector_index_symbols().empty());  // this build carries an empty copy
}

TEST(IndexAuthority, FloatShares) {
  struct Case {
    const char* name;
    const char* document;  // nullptr: no file at all
    FloatShareTable table;
  } cases[] = {
      {"no file", nullptr, {}},
      {"rows of every shape", R"({"rows":[
         {"code":600000,"float_share":"1.5e9"},
         {"symbol":"SH600001","float_shares":2000},
         {"symbol":null,"code":"600002","float_shares":1},
         {"code":"600003","float_shares":0},
         {"code":"600004","float_shares":-5},
         {"code":"600005","float_shares":" 7 "},
         {"code":"600006","float_shares":true},
         {"stock_code":"x600007","float_shares":3.5},
         {"code":"1234567","float_shares":"8"},
         {"code":"600008","float_shares":1},{"code":"600008","float_shares":2},
         "skipped", 5]})",
       {{"600000", 1.5e9}, {"600001", 2000}, {"600007", 3.5}, {"234567", 8}, {"600008", 2}}},
      {"rows not an array does not fall back", R"({"rows":"x","data":[{"code":"600000","float_shares":1}]})", {}},
      {"data when rows is absent", R"({"data":[{"code":"600000","float_shares":1}]})", {{"600000", 1}}},
      {"not an object", R"([{"code":"600000","float_shares":1}])", {}},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    if (c.document)
      test::write_gz_file(test::market_cache_file(tmp.path(), "market-fundamentals.json.gz"), c.document);
    EXPECT_EQ(read_float_shares(tmp.path()), c.table) << c.name;
  }
  // A file named by the environment wins over the cache folder.
  test::TempDir tmp;
  test::write_gz_file(test::market_cache_file(tmp.path(), "market-fundamentals.json.gz"),
                      R"({"rows":[{"code":"600000","float_shares":1}]})");
  test::write_gz_file(tmp.path() / "elsewhere.json.gz", R"({"rows":[{"code":"000001","float_shares":2}]})");
  test::ScopedEnv env;
  env.set("ORV_MARKET_FUNDAMENTALS_PATH", (tmp.path() / "elsewhere.json.gz").string());
  EXPECT_EQ(read_float_shares(tmp.path()), (FloatShareTable{{"000001", 2}}));
  env.set("ORV_MARKET_FUNDAMENTALS_PATH", (tmp.path() / "missing.json.gz").string());
  EXPECT_EQ(read_float_shares(tmp.path()), (FloatShareTable{{"600000", 1}}));
}

}  // namespace
}  // namespace orv::market
