/*
 * Checks the parsing of the quotes query and the routing tests on symbols with fixed tables. The
 * routing table runs each symbol with and without a catalog, so a row shows which answers depend
 * on the catalog and which follow from the text alone.
 */
#include "backend/market/quote_symbols.hpp"

#include <gtest/gtest.h>

#include "backend/market/symbol_test_catalog.hpp"

namespace orv::market {
namespace {

TEST(QuoteSymbols, ListAndPriority) {
  EXPECT_EQ(quote_symbol_list(std::nullopt), std::vector<std::string>{});
  // U+3000 is the ideographic space; a piece made of nothing else counts as empty, which an
  // ASCII-only trim would miss.
  EXPECT_EQ(quote_symbol_list(" , ,\u3000,"), std::vector<std::string>{});
  EXPECT_EQ(quote_symbol_list("600000, ,600000"), (std::vector<std::string>{"600000", "600000"}));
  EXPECT_EQ(quote_symbol_list("\u3000sh600000 ,SZ.399001"), (std::vector<std::string>{"sh600000", "SZ.399001"}));
  struct Case {
    QuotesQuery query;
    const char* priority;
    bool background;
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, "normal", false},
      {{std::nullopt, "normal", "BG"}, "bg", true},
      {{std::nullopt, "Watchlist", std::nullopt}, "watchlist", true},
      {{std::nullopt, "low", std::nullopt}, "low", false},
      {{std::nullopt, "background", "normal"}, "normal", false},
      {{std::nullopt, "watchlist_prefetch", std::nullopt}, "watchlist_prefetch", true},
      {{std::nullopt, " bg", std::nullopt}, " bg", false},
  };
  // The background test is fed the output of quote_priority, since it expects lower-cased text.
  // The " bg" row shows that a priority is not trimmed, so the blank makes it a foreground one.
  for (const auto& c : cases) {
    EXPECT_EQ(quote_priority(c.query), c.priority);
    EXPECT_EQ(is_background_quote_priority(quote_priority(c.query)), c.background) << c.priority;
  }
  auto repeated = read_quotes_query("symbols=a&symbols=b");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().status, 400u);
  EXPECT_EQ(repeated.error().body, "Failed to deserialize query string: duplicate field `symbols`");
  // The unknown key `x` may repeat without a refusal, and "%2C" is decoded before the list is ever
  // split.
  EXPECT_EQ(read_quotes_query("symbols=a%2Cb&x=1&x=2")->symbols, "a,b");
}

TEST(QuoteSymbols, RoutingTests) {
  MarketCatalog catalog(testing::symbol_test_instruments());
  // "ZZ.000985" is live only with the catalog, as no prefix rule covers "ZZ.". "SH.000001" is live
  // either way, but its lookup changes from the catalog symbol to the bare code.
  struct Case {
    const char* symbol;
    bool futures, hk, live_with_catalog, live_without;
    const char* lookup_with_catalog;
    const char* lookup_without;
  } cases[] = {
      {"600000", false, false, false, false, "600000", "600000"},
      {"sh600000", false, false, false, false, "600000", "600000"},
      {"SH.000001", false, false, true, true, "SH.000001", "000001"},
      {"SZ.399001", false, false, true, true, "SZ.399001", "399001"},
      {"ZZ.000985", false, false, true, false, "ZZ.000985", "000985"},
      {"510300", false, false, true, true, "510300", "510300"},
      {"159999", false, false, true, true, "159999", "159999"},
      {"588000", false, false, true, true, "588000", "588000"},
      {"XSGE:rb2501", true, false, true, true, "2501", "2501"},
      {" future:xsge:RB2501 ", true, false, true, true, "2501", "2501"},
      {"FUTURE:CCFX:IF2501", true, false, true, true, "2501", "2501"},
      {"XSGE:", false, false, false, false, "", ""},
      {"XSG:rb", false, false, false, false, "", ""},
      {"NYMEX:CL", false, false, false, false, "", ""},
      {"HKEX:HSI0", false, true, false, false, "0", "0"},
      {"future:hkex.mhil8", false, true, false, false, "8", "8"},
      {"HKEX:HSI1", false, false, false, false, "1", "1"},
  };
  // The null catalog calls take the same path as a server whose catalog could not be loaded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(is_cn_futures_symbol(c.symbol), c.futures);
    EXPECT_EQ(is_hk_index_future_symbol(c.symbol), c.hk);
    EXPECT_EQ(is_live_quote_symbol(&catalog, c.symbol), c.live_with_catalog);
    EXPECT_EQ(is_live_quote_symbol(nullptr, c.symbol), c.live_without);
    EXPECT_EQ(quote_lookup_code(&catalog, c.symbol), c.lookup_with_catalog);
    EXPECT_EQ(quote_lookup_code(nullptr, c.symbol), c.lookup_without);
  }
  // The last character is two bytes in UTF-8, so it gives two escapes, while "*" stays and "~"
  // does not.
  EXPECT_EQ(form_encode_component("SH.000001,a b*~é"), "SH.000001%2Ca+b*%7E%C3%A9");
}

}  // namespace
}  // namespace orv::market
