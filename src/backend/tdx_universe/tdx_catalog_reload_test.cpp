/*
 * Tests the path from raw TDX securities to an installed catalog, first as pure functions and then
 * as whole reloads against temporary folders. The pure tests compare keys, board names, minimums
 * and merged rows with literal results. The reload tests build a ReloadFixture, feed it rows from
 * universe(), and then compare three things that have to agree: the universe file, its TDX copy
 * and the catalog in the fixture's slot. Failing reloads are provoked through the files on disk or
 * a replaced write function, and the old state must survive unless the rollback's own write is
 * made to fail.
 */
#include "backend/tdx_universe/tdx_catalog_reload.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "backend/market_data/market_data_cache.hpp"
#include "backend/tdx_universe/tdx_universe_file.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::tdx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Rows = std::vector<TdxSecurityRow>;

// Pads to six digits, so 1 becomes "000001"; the ranges in universe() can therefore count in plain
// integers.
std::string reload_code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

TEST(TdxCatalogReload, KeysBoardsAndMinimums) {
  EXPECT_EQ(tdx_match_key(" sh ", "SH.600000"), "SH:600000");
  // Only a "." splits the code, so the colon form keeps its prefix, and an empty exchange still
  // leaves the leading ":".
  EXPECT_EQ(tdx_match_key("", "sh:600000"), ":SH:600000");
  // The 688001 row in SZ shows that the 688/689 prefixes count in SH only, while 302132 gets its
  // board in SH too. The code "60" shows that a short SH code falls through to the main board
  // instead of being refused.
  struct Board {
    TdxSecurityRow row;
    const char* board;
  } boards[] = {
      {{"920001", "", "BJ"}, "北交所"}, {{"688001", "", "SH"}, "科创板"}, {{"689009", "", "SH"}, "科创板"},
      {{"300001", "", "SZ"}, "创业板"}, {{"302132", "", "SH"}, "创业板"}, {{"688001", "", "SZ"}, "主板"},
      {{"60", "", "SH"}, "主板"},        {{"600000", "", "XX"}, ""},
  };
  for (const auto& b : boards) EXPECT_EQ(tdx_board_name(b.row), b.board) << b.row.market << b.row.code;

  // Only `symbol` and `kind` are filled in, because the minimums are a matter of how many
  // instruments there are of each kind.
  auto instruments = [](int indices, int funds) {
    std::vector<market::CatalogInstrument> out;
    auto make = [](std::string symbol, const char* kind) {
      market::CatalogInstrument r;
      r.symbol = std::move(symbol);
      r.kind = kind;
      return r;
    };
    for (int i = 0; i < indices; ++i) out.push_back(make("I" + std::to_string(i), "index"));
    for (int i = 0; i < funds; ++i) out.push_back(make("F" + std::to_string(i), "fund"));
    return out;
  };
  // Both limits are tried one below and exactly at the minimum. With 0 and 0 both are missed, and
  // the index text must be the one reported because it is tested first.
  struct Case {
    int indices, funds;
    const char* error;
  } cases[] = {
      {0, 0, "tdx index catalog too small: candidate=0 minimum=400"},
      {399, 5000, "tdx index catalog too small: candidate=399 minimum=400"},
      {400, 999, "tdx ETF catalog too small: candidate=999 minimum=1000"},
      {400, 1000, ""},
  };
  for (const auto& c : cases) {
    auto r = check_tdx_catalog_minimums(instruments(c.indices, c.funds));
    // Success is mapped to an empty text, so passing and failing cases share one comparison.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

TEST(TdxCatalogReload, MergeWithMetadata) {
  auto metadata = json::parse(R"([
    {"symbol": "SH.600000", "exchange": "SH", "list_status": "D", "industry": "bank", "list_date": "19991110"},
    {"symbol": "sh:600001", "exchange": "sh", "board": "主板", "note": "first"},
    {"symbol": "600001", "exchange": "SH", "note": "second"},
    {"symbol": "688001", "exchange": "SH", "board": "主板"},
    {"symbol": "600002"},
    {"symbol": "900901", "exchange": "SH", "note": "other kind"},
    {"symbol": "600099", "exchange": "SH", "note": "unclaimed"},
    {"symbol": "300001", "exchange": "SZ", "permission_tags": null}
  ])");
  // Nine securities in no particular order give eight rows: 900901 is of no known kind and
  // disappears although a metadata row exists for it.
  Rows securities{
      {"600002", "无元数据", "SH"}, {"600001", "*ST某", "SH"}, {"600000", "浦发银行", "SH"},
      {"688001", "科创", "SH"},     {"000001", "上证指数", "SH"}, {"510300", "ST基金", "SH"},
      {"900901", "B股", "SH"},      {"158006", "某基金", "SZ"}, {"300001", "特锐德", "SZ"},
  };
  auto rows = merge_tdx_universe_rows({metadata.begin(), metadata.end()}, securities);
  std::map<std::string, json> by;
  // The map sorts its keys and would hide a wrong output order, so the order is recorded
  // separately.
  std::vector<std::string> order;
  for (const auto& r : rows) {
    order.push_back(r["symbol"]);
    by[r["symbol"]] = r;
  }
  // The index carries its exchange in the symbol, which keeps it apart from an SZ stock with the
  // code 000001. It sorts last because digits come before "S".
  EXPECT_EQ(order, (std::vector<std::string>{"158006", "300001", "510300", "600000", "600001", "600002", "688001",
                                             "SH.000001"}));
  // The metadata symbol "SH.600000" comes out as the bare code. `industry` and `list_date` are
  // carried over, but `list_status` "D" is not, and the row is active because TDX lists it.
  EXPECT_EQ(by["600000"], json::parse(R"({"symbol":"600000","name":"浦发银行","exchange":"SH","security_type":"stock",
      "status":"active","is_st":false,"board":"主板","permission_tags":["market_basic","main_board"],
      "industry":"bank","list_date":"19991110"})"));
  EXPECT_EQ(by["600001"]["note"], "second");  // the later metadata row with the key wins
  // The flag comes from the "*ST" in the TDX name, as no metadata row here has one.
  EXPECT_EQ(by["600001"]["is_st"], true);
  EXPECT_EQ(by["600002"], json::parse(R"({"symbol":"600002","name":"无元数据","exchange":"SH","security_type":"stock",
      "status":"active","is_st":false,"board":"主板","permission_tags":["market_basic","main_board"]})"));
  EXPECT_EQ(by["688001"]["board"], "主板");  // kept from the metadata
  // The tags follow the code and not the board: 688001 gets star_market even though its metadata
  // board stays the main board.
  EXPECT_EQ(by["688001"]["permission_tags"], json::parse(R"(["market_basic","star_market"])"));
  EXPECT_EQ(by["300001"]["permission_tags"], nullptr);  // a metadata member stays whatever it holds
  EXPECT_EQ(by["SH.000001"], json::parse(R"({"symbol":"SH.000001","name":"上证指数","exchange":"SH",
      "security_type":"index","status":"active","is_st":false,"board":"指数","permission_tags":["market_basic"]})"));
  EXPECT_EQ(by["510300"]["security_type"], "fund");
  EXPECT_EQ(by["510300"]["board"], "ETF");
  // "ST" in a fund's name does not count; compare 600001 above, which is a stock.
  EXPECT_EQ(by["510300"]["is_st"], false);
  // No metadata row exists for 158006, so this date cannot have been copied from one.
  EXPECT_EQ(by["158006"]["list_date"], "20260807");
}

// TDX securities that make a valid catalog: 4,100 stocks, 400 indices, 1,000 funds.
Rows universe(const std::string& tag) {
  // Other tests erase by position, so the order of the blocks matters: SH stocks fill 0 to 1399,
  // SZ stocks 1400 to 2799, BJ stocks 2800 to 4099, indices 4100 to 4499 and funds 4500 to 5499.
  // The index codes overlap the SZ stock codes, and only the exchange tells them apart.
  Rows rows;
  for (int i = 0; i < 1400; ++i) rows.push_back({reload_code6(600000 + i), tag + "沪" + std::to_string(i), "SH"});
  for (int i = 0; i < 1400; ++i) rows.push_back({reload_code6(1 + i), tag + "深" + std::to_string(i), "SZ"});
  for (int i = 0; i < 1300; ++i) rows.push_back({reload_code6(920000 + i), tag + "北" + std::to_string(i), "BJ"});
  for (int i = 0; i < 400; ++i) rows.push_back({reload_code6(i), tag + "指数", "SH"});
  for (int i = 0; i < 1000; ++i) rows.push_back({reload_code6(510000 + i), tag + "基金", "SH"});
  return rows;
}

// `tmp` must stay declared before `folders`, whose initializer reads its path. The fixture has a
// slot of its own, so the default slot of the reload function is not touched.
struct ReloadFixture {
  test::TempDir tmp;
  market::MarketDataFolders folders{tmp.path() / "data", tmp.path() / "res"};
  market::MarketCatalogSlot slot;
  fs::path cache() const { return folders.app_data_dir / "runtime" / "market_data_cache"; }
  fs::path target() const { return cache() / "market-universe.json.gz"; }
  // One row is too few for the board catalog, and this shows up only when the catalog is loaded
  // from disk. The candidate checks still pass, so the failure comes after the new universe file
  // has been written.
  void break_board_catalog() const {
    test::write_plain_file(folders.resource_dir / "backend/data/tdx_board_index_catalog.json", R"({"rows":[{"symbol":"TDX.880001","type":"index","source":"tdx_board:x"}]})");
  }
  // Installs a catalog without reading files (the loads below may be made to fail).
  void install_stocks(int per_exchange) {
    // The count is per exchange, over three of them: 1400 installs 4200 stocks, which a candidate
    // of 4100 may replace, while 2000 installs 6000, against which the same candidate is refused.
    json source = test::synthetic_universe_rows(per_exchange, 0, 0, "old");
    auto rows = market::market_universe_build(std::vector<market::UniverseRow>(source.begin(), source.end()));
    ASSERT_TRUE(slot.install(std::move(*rows)));
  }
};

TEST(TdxCatalogReload, SuccessWritesFileCopyAndCatalog) {
  ReloadFixture fx;
  test::write_gz_file(fx.cache() / "market-universe-metadata.json.gz",
                      R"({"rows":[{"symbol":"600000","exchange":"SH","industry":"bank"}]})");
  fx.install_stocks(1400);
  auto count = reload_catalog_with_tdx_universe(fx.folders, universe("a"), "20260807", fx.slot);
  ASSERT_TRUE(count) << count.error().message;
  // The returned count covers stocks only; the file and the catalog hold 4100 + 400 + 1000 = 5500
  // rows.
  EXPECT_EQ(*count, 4100u);
  auto doc = market::read_gz_json_file(fx.target());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["data_version"], "tdx-20260807");
  EXPECT_EQ((*doc)["rows"].size(), 5500u);
  EXPECT_EQ(market::read_gz_file(fx.cache() / "market-universe-tdx.json.gz").value(), market::read_gz_file(fx.target()).value());
  auto installed = fx.slot.peek();
  EXPECT_EQ((*installed)->instruments().size(), 5500u);
  // The tag "a" proves that the name comes from the new securities and not from the "old" catalog
  // installed before.
  EXPECT_EQ((*installed)->with_symbol("600000").front().name, "a沪0");
}

// A fresh data folder has no universe file: the reload writes the first one
// and installs the first catalog. A universe file that exists but cannot be
// read still stops it.
TEST(TdxCatalogReload, FreshFolderGetsItsFirstCatalog) {
  ReloadFixture fx;
  auto count = reload_catalog_with_tdx_universe(fx.folders, universe("a"), "20260807", fx.slot);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 4100u);
  EXPECT_EQ((*fx.slot.peek())->instruments().size(), 5500u);
  EXPECT_TRUE(fs::is_regular_file(fx.target()));

  ReloadFixture small;  // the cold-start minimum still applies
  Rows few = universe("a");
  // Takes out 400 SH stocks and leaves 3700. Indices and funds stay at their minimums, so the
  // refusal must come from the stock guard.
  few.erase(few.begin() + 1000, few.begin() + 1400);
  auto refused = reload_catalog_with_tdx_universe(small.folders, few, "20260807", small.slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "market catalog cold-start candidate too small: candidate=3700 minimum=4000");
  EXPECT_FALSE(fs::exists(small.target()));

  ReloadFixture broken;
  test::write_plain_file(broken.target(), "not gzip");
  auto stopped = reload_catalog_with_tdx_universe(broken.folders, universe("a"), "20260807", broken.slot);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message.starts_with("decode ")) << stopped.error().message;
  EXPECT_EQ(test::read_file_or_empty(broken.target()), "not gzip");
}

// A rollback whose write-back fails reports both texts; a copy that cannot be
// written does not fail a reload that succeeded.
TEST(TdxCatalogReload, RollbackFailureJoinAndIgnoredCopyFailure) {
  ReloadFixture fx;
  fx.install_stocks(1400);
  // A previous file has to exist, because otherwise the rollback would remove the new file and
  // never make a second write.
  test::write_gz_file(fx.target(), R"({"rows":[{"symbol":"600000"}]})");
  fx.break_board_catalog();
  int writes = 0;
  // The first call writes the new universe for real; the second is the rollback putting the old
  // file back, and it fails.
  auto second_write_fails = [&](const fs::path& target, std::string_view bytes) -> Result<void> {
    if (++writes == 2) return fail("tdx_universe_replace", "tdx_universe_replace: disk full");
    return write_tdx_universe(target, bytes);
  };
  auto got = reload_catalog_with_tdx_universe(fx.folders, universe("a"), "20260807", fx.slot, second_write_fails);
  ASSERT_FALSE(got);
  EXPECT_EQ(writes, 2);
  const std::string& text = got.error().message;
  // Only the beginning and the end are compared, which leaves the wording of the load error
  // between them open.
  EXPECT_TRUE(text.starts_with("tdx_universe_reload_failed: TDX board catalog invalid: rows=1")) << text;
  EXPECT_TRUE(text.ends_with("; rollback_failed: tdx_universe_replace: disk full")) << text;

  ReloadFixture copy;
  copy.install_stocks(1400);
  // The child makes the directory non-empty, so a file cannot be renamed over it.
  fs::create_directories(copy.cache() / "market-universe-tdx.json.gz" / "blocker");  // the copy cannot replace it
  auto count = reload_catalog_with_tdx_universe(copy.folders, universe("a"), "20260807", copy.slot);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 4100u);
  EXPECT_TRUE(fs::is_directory(copy.cache() / "market-universe-tdx.json.gz"));
  EXPECT_EQ((*copy.slot.peek())->instruments().size(), 5500u);
}

TEST(TdxCatalogReload, RefusalsAndRollback) {
  struct Case {
    const char* name;
    std::function<void(ReloadFixture&)> setup;
    Rows securities;
    std::string error;  // the beginning of the error text
    // `untouched` and `restored` are checked alike, by content; they differ in whether the file
    // was written in between.
    enum { untouched, restored, removed } file;
  } cases[] = {
      {"too few indices, nothing written", [](ReloadFixture& f) { f.install_stocks(1400); },
       [] { auto u = universe("a"); u.erase(u.begin() + 4100); return u; }(),
       "tdx index catalog too small: candidate=399 minimum=400", Case::untouched},
      {"shrinks against the installed catalog", [](ReloadFixture& f) { f.install_stocks(2000); }, universe("a"),
       "market catalog candidate shrank too far: current=6000 candidate=4100", Case::untouched},
      {"previous file unreadable", [](ReloadFixture& f) {
         f.install_stocks(1400);
         // A directory is not a regular file, so `before` stays empty and the check below only
         // asks that no regular file has appeared.
         fs::create_directories(f.target());  // exists, cannot be read as a file
       }, universe("a"), "tdx_universe_previous_unreadable: ", Case::untouched},
      {"reload fails, previous restored", [](ReloadFixture& f) {
         f.install_stocks(1400);
         test::write_gz_file(f.target(), R"({"rows":[{"symbol":"600000"}]})");
         f.break_board_catalog();
       }, universe("a"), "tdx_universe_reload_failed: TDX board catalog invalid: rows=1", Case::restored},
      {"reload fails, new file removed", [](ReloadFixture& f) {
         f.install_stocks(1400);
         f.break_board_catalog();
       }, universe("a"), "tdx_universe_reload_failed: TDX board catalog invalid: rows=1", Case::removed},
  };
  for (auto& c : cases) {
    ReloadFixture fx;
    c.setup(fx);
    std::optional<std::string> before;
    if (fs::is_regular_file(fx.target())) before = market::read_gz_file(fx.target()).value();
    // Each setup installs a catalog, so there is a value here. Comparing it later shows that the
    // very same catalog is still installed, not an equal one loaded again.
    auto installed = fx.slot.peek().value();
    auto got = reload_catalog_with_tdx_universe(fx.folders, c.securities, "20260807", fx.slot);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.name << ": " << got.error().message;
    EXPECT_EQ(fx.slot.peek().value(), installed) << c.name;  // the catalog stays
    EXPECT_FALSE(fs::exists(fx.cache() / "market-universe-tdx.json.gz")) << c.name;
    switch (c.file) {
      case Case::untouched:
      case Case::restored:
        if (before) EXPECT_EQ(market::read_gz_file(fx.target()).value(), *before) << c.name;
        else EXPECT_FALSE(fs::is_regular_file(fx.target())) << c.name;
        break;
      case Case::removed: EXPECT_FALSE(fs::exists(fx.target())) << c.name; break;
    }
    // A reload refused early may not have created the folder. Where it exists, no temporary file
    // may be left in it.
    if (fs::is_directory(fx.cache())) {
      for (const auto& e : fs::directory_iterator(fx.cache())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << c.name << " " << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace orv::tdx
