/*
 * Runs the three symbol routes against the fixture's catalog, then against a larger generated one,
 * and last with none installed. The tests replace the catalog in the shared slot while the router
 * stays up, so they also show that handlers look it up per request. Throughout, an engine header
 * marks answers from the catalog code, and its absence marks a query refused before that code ran.
 */
#include "backend/routes/symbols.hpp"

#include <gtest/gtest.h>

#include "backend/routes/quotes_route_test_fixture.hpp"

namespace orv {
namespace {

using nlohmann::json;

class SymbolRoutes : public market::testing::QuotesRouteTest {};

TEST_F(SymbolRoutes, ResolveAnswersAndRefusals) {
  struct Case {
    const char* target;
    int status;
    const char* errmsg;  // nullptr: a description
  } cases[] = {
      {"/symbols", 200, nullptr},
      {"/symbols?symbol=SZ.399006", 200, nullptr},
      {"/symbols?symbol=", 404, "unknown_symbol"},
      {"/symbols?symbol=NOPE", 404, "unknown_symbol"},
      {"/symbols?symbol=600999", 422, "unsupported_market_profile"},  // exchange "sh" is not "SH"
      {"/symbols?symbol=HK.00700", 422, "unsupported_market_profile"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    ASSERT_NE(r.header("x-orvanta-symbols-engine"), nullptr) << c.target;
    EXPECT_EQ(*r.header("x-orvanta-symbols-engine"), "inproc-catalog");
    EXPECT_EQ(*r.header("content-type"), "application/json");
    json body = json::parse(r.body);
    // Error bodies must match whole, with no further keys. For successes this loop checks only
    // status, headers and that the body parses.
    if (c.errmsg) {
      EXPECT_EQ(body, json({{"errmsg", c.errmsg}, {"s", "error"}})) << c.target;
    }
  }
  json absent = json::parse(get("/symbols").body);
  EXPECT_EQ(absent["name"], "000001");  // an absent symbol resolves "000001"
  EXPECT_EQ(absent["description"], "平安银行");
  json exhq = json::parse(get("/symbols?symbol=SZ.399006").body);
  EXPECT_EQ(exhq["pricescale"], 10000);
  // A repeated key is refused while the query is read, so the answer is plain text with no engine
  // header.
  auto repeated = get("/symbols?symbol=a&symbol=b");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `symbol`");
  EXPECT_EQ(repeated.header("x-orvanta-symbols-engine"), nullptr);
}

TEST_F(SymbolRoutes, TableAndSearchOverTheInstalledCatalog) {
  // This route never reads its query, so a repeated key that /symbols would refuse does no harm
  // here.
  auto info = get("/symbol_info?anything=1&anything=2");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(*info.header("x-orvanta-symbol-info-engine"), "inproc-catalog");
  json table = json::parse(info.body);
  EXPECT_EQ(table["symbols"].size(), 4200u + market::testing::symbol_test_instruments().size());

  auto search = get("/search?query=%E9%93%B6%E8%A1%8C&type=sector");
  EXPECT_EQ(*search.header("x-orvanta-search-engine"), "inproc-catalog");
  EXPECT_EQ(json::parse(search.body)[0]["type"], "sector");
  // The requested 1000 is cut to a page of 200, and the remainder is counted from the whole table:
  // 4200 plus the special instruments, less 200.
  auto paged = get("/search?paginated=1&limit=1000");
  json p = json::parse(paged.body);
  EXPECT_EQ(p["symbols"].size(), 200u);
  EXPECT_EQ(p["symbols_remaining"], table["symbols"].size() - 200);
  // The flag is a number and not a word, so "true" fails; 300 fails too, although it is all
  // digits.
  for (const char* bad : {"/search?limit=abc", "/search?paginated=true", "/search?paginated=300"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad;
    EXPECT_EQ(r.header("x-orvanta-search-engine"), nullptr) << bad;
  }

  // Twelve thousand instruments: ten thousand rows.
  market::market_catalog_slot().clear();
  ASSERT_TRUE(market::market_catalog_slot().install(market::testing::generated_stocks(12'000)).has_value());
  // The table stops at its row limit, so 2,000 of the 12,000 instruments are left out without an
  // error.
  EXPECT_EQ(json::parse(get("/symbol_info").body)["symbols"].size(), 10'000u);
}

TEST_F(SymbolRoutes, CatalogFailureIs503ButAnEmptySearchNeedsNoCatalog) {
  market::market_catalog_slot().clear();  // and no universe file in the data folder
  // "paginated=1" needs the catalog even with no search text, unlike the unpaginated searches
  // below.
  for (const auto& [target, header] : std::vector<std::pair<std::string, std::string>>{
           {"/symbols?symbol=600000", "x-orvanta-symbols-engine"},
           {"/symbol_info", "x-orvanta-symbol-info-engine"},
           {"/search?query=a", "x-orvanta-search-engine"},
           {"/search?paginated=1", "x-orvanta-search-engine"}}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 503) << target;
    json body = json::parse(r.body);
    EXPECT_EQ(body["errmsg"], "market_catalog_unavailable") << target;
    EXPECT_EQ(body["s"], "error");
    EXPECT_FALSE(body["detail"].get<std::string>().empty()) << target;
    ASSERT_NE(r.header(header), nullptr) << target;
    EXPECT_EQ(*r.header(header), "inproc-catalog");
  }
  // Blank and empty filters count as absent, "paginated=0" counts as unpaginated, and a limit
  // alone gives nothing to search for.
  for (const char* target : {"/search", "/search?query=%20&type=&exchange=%20", "/search?limit=3&paginated=0"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "[]") << target;
    EXPECT_EQ(*r.header("x-orvanta-search-engine"), "inproc-catalog");
  }
}

}  // namespace
}  // namespace orv
