/*
 * Writes small cache files into a temporary data directory, builds catalogues from them through
 * the public functions, and compares the parsed JSON with exact expected values. The first tests
 * take one source each and pin its key fallbacks, row filtering, naming and order; the last one
 * puts files of several sources side by side and looks blocks up by id. The decoded-file cache
 * outlives a test, so the fixture clears it on construction, and a test that rewrites a file in
 * place clears it again before reading.
 */
#include "backend/market_data/block_catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own directories and state. Files are written through the helpers before the
// call that reads them, since catalogues are built on demand.
class BlockCatalogTest : public ::testing::Test {
 protected:
  BlockCatalogTest() {
    clear_file_generations();
    AppStateInputs in;
    in.runtime.app_data_dir = data_.path();
    in.runtime.resource_dir = resources_.path();
    state_ = make_app_state(std::move(in));
  }
  void tdx(const std::string& kind, const json& doc) {
    test::write_plain_file(data_.path() / "runtime" / "tdx_block_cache" / (kind + ".json"), doc.dump());
  }
  void sw(const json& doc) { test::write_gz_file(test::market_cache_file(data_.path(), "sector-metadata.json.gz"), doc.dump()); }
  void ths(const json& doc) {
    test::write_gz_file(data_.path() / "runtime" / "sector_taxonomy_cache" / "sector-taxonomy-ths.json.gz", doc.dump());
  }
  // A failed build records a test failure and yields a null JSON value, so later comparisons fail
  // instead of reading an absent result. Tests that expect an error call build_block_catalog
  // directly.
  json catalog(const std::string& source, const std::string& kind) {
    auto c = build_block_catalog(*state_, source, kind);
    EXPECT_TRUE(c) << source << " " << kind << ": " << (c ? "" : c.error().message);
    return c ? json::parse(block_catalog_json(*c)) : json();
  }
  // Keeps the catalogue's order, so comparing the result checks sorting as well as filtering.
  std::vector<std::string> ids(const json& c) {
    std::vector<std::string> out;
    for (auto& e : c["data"]) out.push_back(e["block_id"]);
    return out;
  }

  // state_ is declared after the directories, so it is destroyed before them.
  test::TempDir data_, resources_;
  AppStateHandle state_;
};

TEST_F(BlockCatalogTest, TdxBlockFiles) {
  tdx("gn", {{"updated_at", "u1"}, {"data_version", "v1"}, {"error", "e"},
             {"data", {{{"block_id", "tdx-gn-1"}, {"name", "概念一"}, {"block_name", "x"}, {"members", {"sh600000", "600000"}}},
                       {{"block_name", "只有块名"}, {"kind", ""}, {"source_file", "f"}},
                       7}}});
  // The kind is trimmed and lower-cased before it picks the file, so " GN " reads gn.json.
  json c = catalog("tdx", " GN ");
  EXPECT_EQ(c["kind"], "gn");
  EXPECT_EQ(c["kind_name"], "概念");
  EXPECT_EQ(c["updated_at"], "u1");
  // For tdx, updated_at wins over the file's own data_version: u1, not v1. The odd_kind file below
  // has no updated_at, so its v comes through.
  EXPECT_EQ(c["data_version"], "u1");
  EXPECT_EQ(c["error"], "e");
  EXPECT_EQ(c["source"], "tdx");
  // The bare 7 still counts as an entry.
  EXPECT_EQ(c["total"], 3);
  // name beats block_name "x" and fills both fields. Members are upper-cased but keep their
  // prefix, so SH600000 and 600000 remain two. The missing kind is taken from the catalogue, while
  // the entry's kind_name stays empty.
  EXPECT_EQ(c["data"][0], json::parse(R"({"block_id":"tdx-gn-1","block_name":"概念一","chart_symbol":"","kind":"gn",
      "kind_name":"","member_count":2,"members":["SH600000","600000"],"name":"概念一","source":"tdx",
      "source_file":"tdx_block","source_name":"通达信"})"));
  EXPECT_EQ(c["data"][1]["name"], "只有块名");
  EXPECT_EQ(c["data"][1]["block_id"], "");
  EXPECT_EQ(c["data"][1]["kind"], "gn");
  EXPECT_EQ(c["data"][1]["source_file"], "f");
  EXPECT_EQ(c["data"][2]["block_id"], "");  // not an object: empty texts

  tdx("odd_kind", {{"data_version", "v"}, {"data", json::array()}});
  json odd = catalog("tdx", "ODD_KIND");
  EXPECT_EQ(odd["kind_name"], "全部");
  EXPECT_EQ(odd["data_version"], "v");

  // Kinds that may not become a file name: path characters, a space, a non-ASCII character, and 65
  // letters, one over the limit. They give the same error as a valid kind without a file, such as
  // zs below.
  const std::string bad_kinds[] = {"../gn", "a/b", "x y", "中", std::string(65, 'a')};
  for (const std::string& bad : bad_kinds) {
    auto missing = build_block_catalog(*state_, "tdx", bad);
    ASSERT_FALSE(missing) << bad;
    EXPECT_EQ(missing.error().message.rfind("tdx block cache missing: ", 0), 0u) << bad;
  }
  EXPECT_EQ(build_block_catalog(*state_, "tdx", "zs").error().message, "tdx block cache missing: zs");
  test::write_plain_file(data_.path() / "runtime" / "tdx_block_cache" / "fg.json", "{");
  // An empty source is read as tdx, so this reaches the truncated fg.json.
  EXPECT_EQ(build_block_catalog(*state_, "", "fg").error().message.rfind("parse ", 0), 0u);
}

TEST_F(BlockCatalogTest, ShenwanLevels) {
  // Besides usable rows of three levels, this holds rows that must be dropped: level 2.0 and "2"
  // are not integers, one code is empty, and one member list is empty.
  sw({{"meta_ts", "m"}, {"data_version", 3},
      {"rows", {{{"level", 2}, {"sector_code", "b2"}, {"sector_name", "乙"}, {"members", {"1"}}, {"parent_code", "A1"}},
                {{"level", 1}, {"sector_code", "a1"}, {"sector_name", "甲"}, {"members", {"1"}}},
                {{"level", 3}, {"sector_code", "c3"}, {"members", {"1"}}},
                {{"level", 2.0}, {"sector_code", "f"}, {"members", {"1"}}},
                {{"level", "2"}, {"sector_code", "s"}, {"members", {"1"}}},
                {{"level", 2}, {"sector_code", ""}, {"members", {"1"}}},
                {{"level", 2}, {"sector_code", "e"}, {"members", json::array()}},
                {{"level", 2}, {"sector_code", "a2"}, {"sector_name", "乙"}, {"members", {"1"}}}}}});
  // An unknown kind falls back to l2 instead of failing.
  json l2 = catalog("SW", "whatever");
  EXPECT_EQ(l2["kind"], "l2");
  EXPECT_EQ(l2["kind_name"], "二级行业");
  EXPECT_EQ(l2["updated_at"], "m");
  EXPECT_EQ(l2["data_version"], "3");
  // Both rows sort as "l2:乙", so B2 stays ahead of A2 although its code is greater; an unstable
  // sort could swap them.
  EXPECT_EQ(ids(l2), (std::vector<std::string>{"sw:l2:B2", "sw:l2:A2"}));  // equal sort texts keep file order
  EXPECT_EQ(l2["data"][0], json::parse(R"({"block_id":"sw:l2:B2","block_name":"乙","chart_symbol":"","kind":"l2",
      "kind_name":"申万2级","level":2,"member_count":1,"members":["1"],"name":"乙","parent_code":"A1",
      "sector_code":"B2","source":"sw","source_file":"sector-metadata.json.gz","source_name":"申万"})"));
  json l3 = catalog("sw", "L3");
  EXPECT_EQ(l3["kind_name"], "三级行业");
  EXPECT_EQ(ids(l3), std::vector<std::string>{"sw:l3:C3"});
  // Without a sector_name, the upper-cased code serves as the name.
  EXPECT_EQ(l3["data"][0]["name"], "C3");
  json all = catalog("sw", "all");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"sw:l1:A1", "sw:l2:B2", "sw:l2:A2", "sw:l3:C3"}));

  sw({{"meta_ts", "m"}, {"updated_at", "u"}, {"rows", json::array()}});
  // Drops what was decoded from the first file, so the next call reads the rewrite without
  // depending on the change being noticed. The rewrite also shows updated_at winning over meta_ts.
  clear_file_generations();
  EXPECT_EQ(catalog("sw", "l1")["updated_at"], "u");
  fs::remove(test::market_cache_file(data_.path(), "sector-metadata.json.gz"));
  // The cache is not cleared here: a deleted file must be reported as missing, not served from
  // memory.
  EXPECT_EQ(build_block_catalog(*state_, "sw", "").error().message, "sector metadata cache missing");
}

TEST_F(BlockCatalogTest, ThsTaxonomy) {
  // This failure must not stick, because the same kind is read successfully once the file is
  // written.
  EXPECT_EQ(build_block_catalog(*state_, "ths", "I").error().message, "ths sector taxonomy cache missing");
  ths({{"updated_at", "u"}, {"data_version", "v"},
       {"data", {{{"type_code", "i"}, {"sector_code", "x1"}, {"sector_name", "银行"}, {"members", {"600000"}}},
                 {{"sector_code", "y1"}, {"members", {"600000"}}},
                 {{"type_code", "S"}, {"type_name", "自定概念"}, {"sector_code", "z1"}, {"members", {"1"}},
                  {"provider", "p"}}}}});
  json i = catalog("ths", "");
  EXPECT_EQ(i["kind"], "I");
  EXPECT_EQ(i["kind_name"], "行业");
  EXPECT_EQ(i["data"][0], json::parse(R"({"block_id":"ths:I:X1","block_name":"银行","chart_symbol":"","kind":"I",
      "kind_name":"行业","member_count":1,"members":["600000"],"name":"银行","provider":"ths",
      "provider_name":"同花顺","sector_code":"X1","source":"ths","source_file":"sector-taxonomy-ths.json.gz",
      "source_name":"同花顺","type_code":"I","type_name":"行业"})"));
  json all = catalog("ths", "all");
  EXPECT_EQ(all["kind"], "all");
  // A row without a type code gets NA in its id and kind, yet its type_code stays empty.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"ths:I:X1", "ths:NA:Y1", "ths:S:Z1"}));
  EXPECT_EQ(all["data"][1]["kind"], "NA");
  EXPECT_EQ(all["data"][1]["type_code"], "");
  EXPECT_EQ(all["data"][1]["type_name"], "其他");
  EXPECT_EQ(all["data"][1]["kind_name"], "其他");
  // The row's own type_name wins; code S alone would give "概念".
  EXPECT_EQ(all["data"][2]["kind_name"], "自定概念");
  EXPECT_EQ(all["data"][2]["provider"], "p");
  // NA appears under "all", but asking for it as a kind matches nothing and is not an error.
  EXPECT_EQ(catalog("ths", "NA")["total"], 0);
  EXPECT_EQ(catalog("ths", "gn")["kind"], "GN");

  struct Name {
    const char* code;
    const char* name;
  } names[] = {{"", "其他"}, {"all", "全部"}, {"I", "行业"}, {"s", "概念"}, {"N", "指数"}, {"R", "地域"},
               {"st", "风格"}, {"BB", "宽基"}, {"TH", "特色"}, {"X", "其他"}};
  for (const auto& n : names) EXPECT_EQ(ths_kind_name(n.code), n.name) << n.code;
}

TEST_F(BlockCatalogTest, WatchPoolsAsCustomBlocks) {
  // With no pool file the call still succeeds; the error field carries a notice for the user.
  json empty = catalog("custom", "");
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["error"], "暂无自建板块");
  EXPECT_EQ(empty["source"], "user_watch_pool");

  // SH600000 and 600000 collapse into one member once the prefix is removed, and the numeric
  // symbol is skipped. The pool without entries and the plain string yield no block.
  test::write_plain_file(watch_pool_store_path(data_.path()),
                         json{{"items",
                               {{{"id", "p1"}, {"name", ""},
                                 {"entries", {{{"symbol", "SH600000"}}, {{"symbol", "600000"}}, {{"symbol", "sz000001"}},
                                              {{"symbol", 5}}}}},
                                {{"id", "p2"}, {"name", "空"}, {"entries", json::array()}},
                                "not a pool"}}}
                             .dump());
  json c = catalog("custom", "anything");
  EXPECT_EQ(c["error"], "");
  ASSERT_EQ(c["total"], 1);
  // An empty pool name falls back to the id. block_name, chart_symbol and member_count are absent,
  // not empty.
  EXPECT_EQ(c["data"][0], json::parse(R"({"block_id":"custom:p1","kind":"custom","kind_name":"自建",
      "members":["600000","000001"],"name":"p1","source":"user_watch_pool","source_file":"user_watch_pool",
      "source_name":"自建"})"));
}

TEST_F(BlockCatalogTest, ResolveBlock) {
  tdx("gn", {{"data", {{{"block_id", "G1"}, {"members", {"1"}}}, {{"block_id", ""}, {"members", {"1"}}}}}});
  tdx("fg", {{"data", {{{"block_id", "tdx-fg-9"}, {"members", {"1"}}}}}});
  // The same id exists here and in the watch pool file, so the name tells which source answered.
  tdx("custom", {{"data", {{{"block_id", "custom:p1"}, {"name", "在通达信"}}}}});
  sw({{"rows", {{{"level", 1}, {"sector_code", "a1"}, {"members", {"1"}}},
                {{"level", 2}, {"sector_code", "b2"}, {"members", {"1"}}}}}});
  // The rows are accepted under "rows" as well as under "data".
  ths({{"rows", {{{"type_code", "S"}, {"sector_code", "c"}, {"members", {"1"}}}}}});
  test::write_plain_file(watch_pool_store_path(data_.path()),
                         R"({"items":[{"id":"p1","name":"池","entries":[{"symbol":"600000"}]}]})");
  struct Case {
    const char* source;
    const char* id;
    const char* found;  // block_id found, nullptr for nothing
    const char* name;   // checked when set
  } cases[] = {
      {"sw", "sw:l1:A1", "sw:l1:A1", nullptr},  {"sw", "sw:L1:A1", nullptr, nullptr},
      {"sw", "sw:l2:B2", "sw:l2:B2", nullptr},  {"sw", " sw:l1:A1", nullptr, nullptr},
      {"ths", "ths:s:C", nullptr, nullptr},     {"ths", "ths:S:C", "ths:S:C", nullptr},
      {"tdx", "tdx-fg-9", "tdx-fg-9", nullptr}, {"tdx", "G1", "G1", nullptr},
      {"tdx", "nope", nullptr, nullptr},        {"tdx", "", "", nullptr},
      {"custom", "custom:p1", "custom:p1", "池"}, {"tdx", "custom:p1", "custom:p1", "在通达信"},
      {"sw", "", nullptr, nullptr},
  };
  // Ids must match exactly: a different case or a leading space finds nothing. The tdx cases also
  // show that kinds without a file, such as zs, do not end the search, and that an empty id
  // matches the block stored with one.
  for (const Case& c : cases) {
    auto found = resolve_block(*state_, c.source, c.id);
    EXPECT_EQ(found.has_value(), c.found != nullptr) << c.source << " " << c.id;
    if (found && c.found) {
      EXPECT_EQ(found->block_id, c.found) << c.source << " " << c.id;
    }
    if (found && c.name) {
      EXPECT_EQ(found->name, c.name) << c.source << " " << c.id;
    }
  }
  fs::remove(data_.path() / "runtime" / "sector_taxonomy_cache" / "sector-taxonomy-ths.json.gz");
  // A source that cannot be read gives no block, even though this id was found a moment earlier.
  EXPECT_FALSE(resolve_block(*state_, "ths", "ths:S:C"));
}

}  // namespace
}  // namespace orv::market
