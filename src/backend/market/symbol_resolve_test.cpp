/*
 * Checks the resolve description, symbol rows, pricescales and logo addresses against fixed
 * expectations. One table of instruments drives the single functions first and then the JSON text
 * built from them, so a value that is right alone but wrong in the text shows up too. Another test
 * compares a whole reply byte for byte, and the last two cover the row limit and the exchange
 * names. The catalogs come from shared test helpers.
 */
#include "backend/market/symbol_resolve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/market/symbol_test_catalog.hpp"
#include "backend/market_packages/index_authority.hpp"

namespace orv::market {
namespace {

using nlohmann::json;
using testing::test_instrument;

TEST(SymbolResolve, PricescaleScopeLogosAndProfiles) {
  const std::string sector_index = "SH.880301";
  // The test passes in its own set, so the exhq_index case does not hang on which indices the
  // program's set holds.
  const SectorIndexSet sector_indices = {sector_index};
  struct Case {
    CatalogInstrument instrument;
    // 0 leaves the figure unchecked; the two rows of sector_index use it.
    unsigned pricescale;
    const char* scope;  // nullptr: none
    const char* logo;   // resolve's logo_urls[0]; nullptr: empty
    const char* exchange_logo;
    bool supported;
  };
  // Some rows come in pairs that differ only in the source: with tdx_exhq, SZ.399001 goes from
  // 1000 to 10000 and SH.000001 from 100 to 1000. The row with a leading space shows that the
  // symbol is trimmed before its prefix is read, and the "sh" row that having a logo does not
  // imply support.
  const Case cases[] = {
      {test_instrument("600000", "浦发银行", "SH", "stock"), 100, nullptr, "/market/logos/600000", "/market/exchange-logos/SH", true},
      {test_instrument("510300", "ETF", "SH", "fund"), 1000, nullptr, "/market/logos/510300", "/market/exchange-logos/SH", true},
      {test_instrument("BJ.920001", "x", "BJ", "fund"), 1000, nullptr, "/market/logos/920001", "/market/exchange-logos/BJ", true},
      {test_instrument("ZZ.000985", "中证全指", "ZZ", "index"), 1000, nullptr, "/market/exchange-logos/ZZ", "/market/exchange-logos/ZZ", true},
      {test_instrument("GZ.980017", "国证芯片", "GZ", "index"), 10000, nullptr, "/market/exchange-logos/GZ", "/market/exchange-logos/GZ", true},
      {test_instrument("SZ.399001", "深证成指", "SZ", "index"), 1000, nullptr, "/market/exchange-logos/SZ", "/market/exchange-logos/SZ", true},
      {test_instrument("SZ.399001", "深证成指", "SZ", "index", "tdx_exhq"), 10000, nullptr, "/market/exchange-logos/SZ", "/market/exchange-logos/SZ", true},
      {test_instrument(" sz.399002", "x", "SZ", "index"), 1000, nullptr, "/market/exchange-logos/SZ", "/market/exchange-logos/SZ", true},
      {test_instrument("SH.000001", "上证指数", "SH", "index"), 100, nullptr, "/market/exchange-logos/SH", "/market/exchange-logos/SH", true},
      {test_instrument("SH.000001", "上证指数", "SH", "index", "tdx_exhq"), 1000, nullptr, "/market/exchange-logos/SH", "/market/exchange-logos/SH", true},
      {test_instrument("BJ.899050", "北证50", "BJ", "index"), 100, nullptr, "/market/exchange-logos/BJ", "/market/exchange-logos/BJ", true},
      {test_instrument("SH", "short", "SH", "index"), 100, nullptr, "/market/exchange-logos/SH", "/market/exchange-logos/SH", true},
      {test_instrument("TDX.880001", "银行", "TDX", "index", "tdx_board:type2:level1"), 100, "tdx_board", nullptr, nullptr, true},
      {test_instrument(sector_index, "sector", "SH", "index", "tdx_exhq"), 0, "exhq_index", "/market/exchange-logos/SH", "/market/exchange-logos/SH", true},
      {test_instrument(sector_index, "sector", "SH", "index", ""), 0, nullptr, "/market/exchange-logos/SH", "/market/exchange-logos/SH", true},
      {test_instrument("600001", "lower", "sh", "stock"), 100, nullptr, "/market/logos/600001", "/market/exchange-logos/SH", false},
      {test_instrument("ZZ.000001", "x", "ZZ", "stock"), 100, nullptr, "/market/logos/000001", "/market/exchange-logos/ZZ", false},
      {test_instrument("HK.00700", "x", "HK", "index"), 100, nullptr, nullptr, nullptr, false},
      {test_instrument("600002", "x", "SH", "bond"), 100, nullptr, "/market/exchange-logos/SH", "/market/exchange-logos/SH", false},
  };
  for (const auto& c : cases) {
    const auto& r = c.instrument;
    SCOPED_TRACE(r.symbol + " " + r.exchange + " " + r.kind + " " + r.source);
    if (c.pricescale) EXPECT_EQ(resolve_pricescale(r), c.pricescale);
    auto scope = history_scope(r, sector_indices);
    EXPECT_EQ(scope.has_value(), c.scope != nullptr);
    // Both sides are tested before the dereference because a failed EXPECT_EQ above does not stop
    // the test.
    if (scope && c.scope) EXPECT_EQ(*scope, c.scope);
    EXPECT_EQ(supported_market_profile(r), c.supported);
    // The sector_index row with an empty source is not skipped: no set can give it a scope, so its
    // JSON is predictable.
    if (c.scope && std::string_view(c.scope) == "exhq_index") continue;  // the program's own set is not this one
    json d = json::parse(symbol_resolve_text(r));
    // Compared with the function, not the table, so rows with a pricescale of 0 are covered as
    // well.
    EXPECT_EQ(d["pricescale"], resolve_pricescale(r));
    if (c.logo) {
      EXPECT_EQ(d["logo_urls"], json::array({c.logo}));
    } else {
      EXPECT_EQ(d["logo_urls"], json::array());
    }
    EXPECT_EQ(d["exchange_logo"], c.exchange_logo ? json(c.exchange_logo) : json(nullptr));
    EXPECT_EQ(d.contains("library_custom_fields"), c.scope != nullptr);
    // The table row of a stock or fund carries the cache-only logo.
    std::string row_text;
    append_symbol_row(row_text, r, false);
    json row = json::parse(row_text);
    // c.logo is turned into a std::string here, so a stock or fund row of the table must not have
    // a null logo.
    if (r.kind == "stock" || r.kind == "fund")
      EXPECT_EQ(row["logo_urls"][0], std::string(c.logo) + "?cache_only=1");
    EXPECT_EQ(row["type"], r.kind);  // the table keeps a board's own type
  }
}

TEST(SymbolResolve, DescriptionAndReplies) {
  MarketCatalog catalog(testing::symbol_test_instruments());
  auto board = resolve_symbol_reply(catalog, "TDX.880001");
  ASSERT_EQ(board.status, 200u);
  // An exact comparison fixes the member order and the absence of spaces, which a comparison of
  // parsed JSON would not notice.
  EXPECT_EQ(board.body,
            R"({"data_status":"streaming","description":"银行","exchange-listed":"TDX","exchange-traded":"TDX",)"
            R"("exchange_logo":null,"format":"price","full_name":"TDX:880001","has_daily":true,"has_intraday":true,)"
            R"("has_no_volume":false,"has_weekly_and_monthly":true,"library_custom_fields":)"
            R"({"orvanta_history_scope":"tdx_board"},"logo_urls":[],"minmov":1,"minmov2":0,"name":"TDX.880001",)"
            R"("pointvalue":1,"pricescale":100,"session":"0915-0926,0930-1131,1300-1501","ticker":"TDX.880001",)"
            R"("timezone":"Asia/Shanghai","type":"index","visible_plots_set":"ohlcv","volume_precision":0})");
  EXPECT_EQ(resolve_symbol_reply(catalog, "").status, 404u);
  EXPECT_EQ(resolve_symbol_reply(catalog, "").body, R"({"errmsg":"unknown_symbol","s":"error"})");
  // The 422 means that the catalog does hold 600999; a symbol it lacked would give 404.
  EXPECT_EQ(resolve_symbol_reply(catalog, "600999").body, R"({"errmsg":"unsupported_market_profile","s":"error"})");
  EXPECT_EQ(resolve_symbol_reply(catalog, "600999").status, 422u);
  EXPECT_EQ(json::parse(resolve_symbol_reply(catalog, "600000").body)["logo_urls"][0], "/market/logos/600000");
  // The quotes in the detail must come out escaped, or they would end the JSON string early.
  EXPECT_EQ(catalog_unavailable_reply("x \"y\"").body,
            R"({"detail":"x \"y\"","errmsg":"market_catalog_unavailable","s":"error"})");
  EXPECT_EQ(catalog_unavailable_reply("x").status, 503u);
}

TEST(SymbolResolve, TableIsCutAtTenThousandRows) {
  MarketCatalog big(testing::generated_stocks(12'000));
  json table = json::parse(symbol_info_text(big));
  // The object has symbols as its one member. These two checks are fatal because the lookups below
  // rely on them.
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table["symbols"].size(), 10'000u);
  EXPECT_EQ(table["symbols"][0]["symbol"], big.instruments()[0].symbol);
  // Index 9,999 is the last row kept; together with the first it shows that the cut drops the
  // tail, not the head.
  EXPECT_EQ(table["symbols"][9'999]["symbol"], big.instruments()[9'999].symbol);
  MarketCatalog small(testing::symbol_test_instruments());
  // Holds only while the helper's catalog has no more rows than the limit.
  EXPECT_EQ(json::parse(symbol_info_text(small))["symbols"].size(), small.instruments().size());
}

TEST(SymbolResolve, ExchangeLogoTable) {
  EXPECT_EQ(exchange_logo_url(" gz "), "/market/exchange-logos/GZ");
  EXPECT_EQ(exchange_logo_url("sh"), "/market/exchange-logos/SH");
  // TDX is a supported exchange for an index, yet has no logo. SHA must not pass just for
  // beginning with SH.
  EXPECT_FALSE(exchange_logo_url("TDX"));
  EXPECT_FALSE(exchange_logo_url("SHA"));
  EXPECT_FALSE(exchange_logo_url(""));
}

}  // namespace
}  // namespace orv::market
