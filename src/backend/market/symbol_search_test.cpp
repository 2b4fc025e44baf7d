/*
 * Runs the symbol search on small in-memory catalogs: a raw query string goes through the query
 * reader, then the index of the catalog handle, and the JSON reply is parsed and compared with
 * expected symbols, counts or whole rows. The first test also holds each indexed reply against the
 * plain scan, so a change that makes the two paths differ in matches, order or remainder shows
 * there. The remaining tests pin the reader's error texts, the static configuration tables and the
 * category rules on single instruments. The hand-made catalog is built once and is const, so the
 * tests do not depend on their order.
 */
#include "backend/market/symbol_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/market/symbol_test_catalog.hpp"
#include "backend/market_data/symbol_search_documents.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// The function-local static gives every caller the same handle. That matters because the index is
// tied to the handle: a fresh catalog per call would force a new index for each search even with
// equal contents.
std::shared_ptr<const MarketCatalog> small_catalog() {
  static const auto catalog = std::make_shared<const MarketCatalog>(testing::symbol_test_instruments());
  return catalog;
}

// EXPECT_TRUE records a failed read without stopping the test, and value_or then hands back an
// empty query, so the caller never dereferences an error. The raw string is printed to tell which
// case broke.
SymbolSearchQuery search_query(std::string_view raw) {
  auto q = read_symbol_search_query(raw);
  EXPECT_TRUE(q.has_value()) << raw;
  return q.value_or(SymbolSearchQuery{});
}

// Catalog and index come from the same handle here, which symbol_search_text requires. The search
// runs directly, without asking search_needs_catalog first.
std::string indexed_search(const std::shared_ptr<const MarketCatalog>& catalog, std::string_view raw) {
  return symbol_search_text(*catalog, *symbol_search_index(catalog), search_query(raw));
}

// Order is kept, since the callers compare pages position by position. at() throws on a row
// without a symbol, so a malformed row fails the test instead of passing as an empty text.
std::vector<std::string> result_symbols(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("symbol").get<std::string>());
  return out;
}

using Symbols = std::vector<std::string>;

// Each case runs four searches: indexed and plain scan, unpaged and paged. The expected lists also
// show that catalog order is symbol order, not the fixture's order: the fixture lists 600000
// before 000001, yet 银行 must find 000001 first.
TEST(SymbolSearch, MatchesOrderAndPagingAgreeWithThePlainScan) {
  struct Case {
    const char* query;
    Symbols expected;  // the page, in order
  };
  // These are 13 of the fixture's 14 instruments of kind index. TDX.880001 is left out because its
  // source marks it as a board, which type=sector finds instead.
  const Symbols all_indices = {"SH.000001", "SZ.399001", "SH.000300", "SZ.399006", "BJ.899050", "SH.000016",
                               "SH.000905", "ZZ.000985", "GZ.980017", "SH.000050", "SH.000922",
                               // Not boards: a source of other case, and one too short.
                               "TDX.880500", "TDX.880900"};
  const Case cases[] = {
      // Popular indices first, in the configured order, then the rest in catalog order, each once; no boards.
      {"type=index", all_indices},
      {"type=%20Index%20&exchange=SH", all_indices},                 // exchange codes filter nothing
      {"type=index&exchange=%E8%B4%A7%E5%B8%81", all_indices},        // 货币 means nothing for indices
      {"query=%E4%B8%8A%E8%AF%81%2050", {"SH.000016", "SH.000050"}},  // 上证 50: the shortcut first
      {"query=%E4%B8%AD%E8%AF%8150", {"SH.000016", "SH.000905"}},     // 中证50: the shortcut, then 中证500
      {"query=%E6%B7%B1%E5%9C%B3%E6%88%90%E6%8C%87", {"SZ.399001"}},  // 深圳成指 via the shortcut
      {"query=%E4%B8%8A%E8%AF%8150&type=stock", {}},                  // the shortcut must pass the filters
      {"query=600000", {"600000"}},
      {"query=sh600", {"600000", "600999"}},  // through full_name SH:600000
      {"query=pfyh", {"600000"}},             // through an alias
      {"query=%E9%93%B6%E8%A1%8C", {"000001", "600000", "TDX.880001"}},  // 银行: names, catalog order
      {"type=stock&exchange=%E7%A7%91%E5%88%9B%E6%9D%BF", {"688001"}},   // 科创板
      {"type=stock&exchange=ov_stock_star", {"688001"}},
      {"type=stock&exchange=%E6%B2%AA%E5%B8%82%E4%B8%BB%E6%9D%BF", {"600000", "600999"}},  // exchange "sh" too
      {"type=stock&exchange=OV_STOCK_CHINEXT", {"300750"}},
      {"type=stock&exchange=SH", {"000001", "300750", "600000", "600999", "688001", "920001", "HK.00700"}},
      {"type=fund&exchange=%E8%B4%A7%E5%B8%81", {"511880"}},            // 货币
      {"type=etf&exchange=%E5%95%86%E5%93%81", {"159001", "518880"}},  // 商品 wins over 债
      {"type=fund&exchange=%E8%82%A1%E7%A5%A8", {"510300"}},            // 股票: a name without keywords
      {"type=fund&exchange=OV_ETF_OTHER", {"159999"}},                  // an empty name
      {"type=fund&exchange=ov_etf_cross_border", {"513100"}},
      {"type=index&exchange=%E7%AD%96%E7%95%A5", {"SH.000050", "SH.000922"}},  // 策略
      {"type=index&exchange=OV_INDEX_COMPOSITE", {"SH.000001", "ZZ.000985"}},
      {"type=index&exchange=OV_INDEX_BROAD", {"SZ.399001", "SH.000300", "SZ.399006", "BJ.899050", "SH.000016", "SH.000905"}},
      {"type=sector", {"TDX.880001"}},
      {"type=sector&exchange=TDX%E8%A1%8C%E4%B8%9A%E4%B8%80%E7%BA%A7", {"TDX.880001"}},  // TDX行业一级
      {"type=sector&exchange=TDX_BOARD_T2_L2", {}},
      {"type=futures", {}},
      {"type=us_stock&query=600000", {}},
      {"type=crypto", {}},
      {"query=600&limit=0", {"600000"}},
      {"query=600&start=1&limit=1", {"600999"}},
      {"query=600&start=9", {}},
      {"exchange=OV_STOCK_STAR", {"000001", "159001", "159999", "300750", "510300", "511010", "511880", "513100",
                                  "518880", "600000", "600999", "688001", "920001", "BJ.899050", "GZ.980017",
                                  "HK.00700", "SH.000001", "SH.000016", "SH.000050", "SH.000300", "SH.000905",
                                  "SH.000922", "SZ.399001", "SZ.399006", "TDX.880001", "TDX.880500", "TDX.880900",
                                  "ZZ.000985"}},  // a category without a type filters nothing
  };
  auto catalog = small_catalog();
  for (const auto& c : cases) {
    const std::string text = indexed_search(catalog, c.query);
    // The raw texts are compared, not the parsed JSON, so member order and formatting must agree
    // between the two paths as well.
    EXPECT_EQ(text, symbol_search_scan_text(*catalog, search_query(c.query))) << c.query;
    json rows = json::parse(text);
    // ASSERT, because the helper below expects an array of rows; on an object it would walk the
    // member values instead.
    ASSERT_TRUE(rows.is_array()) << c.query;
    EXPECT_EQ(result_symbols(rows), c.expected) << c.query;
    // Paged: the same page with the exact remainder.
    const std::string paged_query = std::string(c.query) + "&paginated=1";
    // The flag can simply be appended because every case string is non-empty and none has
    // paginated yet; a second one would be refused as a duplicate field.
    const std::string paged = indexed_search(catalog, paged_query);
    EXPECT_EQ(paged, symbol_search_scan_text(*catalog, search_query(paged_query))) << c.query;
    EXPECT_EQ(result_symbols(json::parse(paged).at("symbols")), c.expected) << c.query;
  }
}

// Without a limit a page holds 50 rows, so 300 stocks leave 250. A limit of 1000 is cut to 200 and
// leaves 100, and a limit of 0 counts as 1. The largest 64-bit start must give an empty page:
// adding 50 to it would wrap round to 49. The text "gen 601" hits only the 100 SH stocks, 601000
// to 601099, so 50 are returned and 50 remain.
TEST(SymbolSearch, PagedRemainderAndLimits) {
  std::vector<CatalogInstrument> rows = testing::generated_stocks(300);
  auto catalog = std::make_shared<const MarketCatalog>(std::move(rows));
  struct Case {
    const char* query;
    std::size_t returned;
    std::uint64_t remaining;
  } cases[] = {
      {"paginated=1", 50, 250},
      {"paginated=1&limit=1000", 200, 100},
      {"paginated=1&limit=199&start=100", 199, 1},
      {"paginated=1&limit=0&start=299", 1, 0},
      {"paginated=1&start=300", 0, 0},
      {"paginated=1&start=18446744073709551615", 0, 0},
      {"paginated=1&query=gen%20601&type=stock", 50, 50},
  };
  for (const auto& c : cases) {
    json r = json::parse(indexed_search(catalog, c.query));
    EXPECT_EQ(r.at("symbols").size(), c.returned) << c.query;
    EXPECT_EQ(r.at("symbols_remaining"), c.remaining) << c.query;
  }
  // The index is built once per catalog handle, and a new handle gets a new one.
  auto first = symbol_search_index(catalog);
  EXPECT_EQ(symbol_search_index(catalog), first);
  auto other = std::make_shared<const MarketCatalog>(testing::generated_stocks(3));
  // Holding the first index in a shared_ptr keeps its address taken, so the new index cannot reuse
  // it and the pointer comparison is meaningful.
  EXPECT_NE(symbol_search_index(other), first);
}

// The error texts are compared exactly. Duplicates fail only for known keys, so
// unknown=1&unknown=2 still reads. The failing start value is one above the unsigned 64-bit
// maximum, and 300 is too large for the 8-bit paginated. A blank text counts as absent, also when
// it is an encoded tab, while paginated=1 alone is enough to need the catalog.
TEST(SymbolSearch, QueryReaderAndTheEmptyAnswer) {
  struct Case {
    const char* raw;
    const char* error;  // nullptr: read
    bool needs_catalog;
  } cases[] = {
      {"", nullptr, false},
      {"query=%20&type=&exchange=%09", nullptr, false},
      {"limit=5&start=2", nullptr, false},
      {"paginated=0", nullptr, false},
      {"paginated=1", nullptr, true},
      {"query=a", nullptr, true},
      {"exchange=SH", nullptr, true},
      {"paginated=255&type=x", nullptr, true},
      {"unknown=1&unknown=2", nullptr, false},
      {"limit=abc", "invalid digit found in string", false},
      {"limit=-1", "invalid digit found in string", false},
      {"limit=", "cannot parse integer from empty string", false},
      {"paginated=true", "invalid digit found in string", false},
      {"paginated=300", "number too large to fit in target type", false},
      {"start=18446744073709551616", "number too large to fit in target type", false},
      {"query=a&query=b", "duplicate field `query`", false},
  };
  for (const auto& c : cases) {
    auto q = read_symbol_search_query(c.raw);
    if (c.error) {
      // Must hold before error() is called, which is undefined on an expected that has a value.
      // The needs_catalog column has no meaning for these rows, hence the continue.
      ASSERT_FALSE(q.has_value()) << c.raw;
      EXPECT_EQ(q.error(), c.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(q.has_value()) << c.raw;
    EXPECT_EQ(search_needs_catalog(*q), c.needs_catalog) << c.raw;
  }
}

// The board is stored with kind index, but its row must say sector. It also has no logos, while
// the fund in the second half has both an instrument logo and an exchange logo.
TEST(SymbolSearch, SearchRowsCallBoardsSectors) {
  auto catalog = small_catalog();
  json rows = json::parse(indexed_search(catalog, "query=880001"));
  ASSERT_EQ(rows.size(), 1u);
  // Comparing parsed JSON ignores member order but fails on any missing or additional member.
  EXPECT_EQ(rows[0], json::parse(R"({"description":"银行","exchange":"TDX","exchange_logo":null,
      "full_name":"TDX:880001","logo_urls":[],"symbol":"TDX.880001","ticker":"TDX.880001","type":"sector"})"));
  rows = json::parse(indexed_search(catalog, "query=510300"));
  // rows is not const, so indexing an empty reply would insert a null and fail this comparison
  // rather than read out of range.
  EXPECT_EQ(rows[0]["logo_urls"], json::parse(R"(["/market/logos/510300?cache_only=1"])"));
  EXPECT_EQ(rows[0]["exchange_logo"], "/market/exchange-logos/SH");
}

TEST(SymbolSearchDocuments, ConfigurationRowsAndPopularList) {
  const auto& choices = search_exchange_choices();
  ASSERT_EQ(choices.size(), 55u);
  // The 36 rows the search understands, then the 19 other venues.
  const char* first36[][3] = {
      {"SH", "沪市", "上海证券交易所"}, {"SZ", "深市", "深圳证券交易所"}, {"BJ", "北证", "北京证券交易所"},
      {"ZZ", "中证", "中证指数"}, {"GZ", "国证", "国证指数"},
      {"OV_STOCK_SH_MAIN", "沪市主板", "上海证券交易所主板股票"}, {"OV_STOCK_STAR", "科创板", "上海证券交易所科创板股票"},
      {"OV_STOCK_SZ_MAIN", "深市主板", "深圳证券交易所主板股票"}, {"OV_STOCK_CHINEXT", "创业板", "深圳证券交易所创业板股票"},
      {"OV_STOCK_BJ", "北交所", "北京证券交易所股票"}, {"OV_INDEX_COMPOSITE", "综合", "综合指数"},
      {"OV_INDEX_BROAD", "宽基", "宽基与规模指数"}, {"OV_INDEX_INDUSTRY", "行业", "行业指数"},
      {"OV_INDEX_THEME", "主题", "主题指数"}, {"OV_INDEX_STRATEGY", "策略", "策略指数"},
      {"OV_INDEX_STYLE", "风格", "风格指数"}, {"OV_INDEX_BOND", "债券", "债券指数"},
      {"OV_INDEX_OTHER", "其他", "其他指数"}, {"OV_ETF_STOCK", "股票", "股票型 ETF"},
      {"OV_ETF_BOND", "债券", "债券型 ETF"}, {"OV_ETF_CROSS_BORDER", "跨境", "跨境 ETF"},
      {"OV_ETF_COMMODITY", "商品", "商品型 ETF"}, {"OV_ETF_CURRENCY", "货币", "货币型 ETF"},
      {"OV_ETF_MULTI_ASSET", "多资产", "多资产 ETF"}, {"OV_ETF_OTHER", "其他", "其他 ETF"},
      {"TDX_BOARD_T2_ALL", "TDX行业", "通达信行业全部层级"}, {"TDX_BOARD_T2_L1", "TDX行业一级", "通达信行业一级"},
      {"TDX_BOARD_T2_L2", "TDX行业二级", "通达信行业二级"}, {"TDX_BOARD_T2_L3", "TDX行业三级", "通达信行业三级"},
      {"TDX_BOARD_T3", "地域板块", "通达信地域板块"}, {"TDX_BOARD_T4", "概念板块", "通达信概念板块"},
      {"TDX_BOARD_T5", "风格/特色", "通达信风格与特色板块"}, {"TDX_BOARD_T12_ALL", "研究行业", "通达信研究/细分行业全部层级"},
      {"TDX_BOARD_T12_L1", "研究行业一级", "通达信研究/细分行业一级"},
      {"TDX_BOARD_T12_L2", "研究行业二级", "通达信研究/细分行业二级"},
      {"TDX_BOARD_T12_L3", "研究行业三级", "通达信研究/细分行业三级"},
  };
  // The position is part of the check: the table order is the order in which the choices are
  // listed.
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_EQ(choices[i].value, first36[i][0]) << i;
    EXPECT_EQ(choices[i].name, first36[i][1]) << i;
    EXPECT_EQ(choices[i].desc, first36[i][2]) << i;
    // Every display name maps to its own id for the id's type.
    std::string_view id = first36[i][0];
    // The id's prefix picks the type. The type matters because 债券 and 其他 each occur twice: 债券 must
    // become OV_INDEX_BOND for index and OV_ETF_BOND for fund. The five plain exchange codes have
    // no such prefix, get an empty type and skip the mapping check.
    const char* type = id.starts_with("OV_STOCK_") ? "stock" : id.starts_with("OV_INDEX_") ? "index"
                       : id.starts_with("OV_ETF_")  ? "fund" : id.starts_with("TDX_BOARD_") ? "sector" : "";
    if (*type) EXPECT_EQ(search_category_id(first36[i][1], type), id) << i;
  }
  EXPECT_EQ(choices[36].value, "CCFX");
  EXPECT_EQ(choices[36].desc, "中国金融期货交易所");
  EXPECT_EQ(choices[54].value, "OKXSWAP");
  EXPECT_EQ(choices[54].desc, choices[54].name);

  const auto& popular = popular_index_symbols();
  ASSERT_EQ(popular.size(), 50u);
  EXPECT_EQ(popular.front(), "SH.000001");
  // Position 6 counts from zero, so six entries come before this one. The search test shows only
  // five before it, because one of the six is not in the small catalog.
  EXPECT_EQ(popular[6], "SH.000016");
  EXPECT_EQ(popular[36], "GZ.980017");
  EXPECT_EQ(popular.back(), "SH.000036");

  json config = json::parse(symbol_search_config_text());
  EXPECT_EQ(config["symbols_types"].size(), 11u);
  EXPECT_EQ(config["symbols_types"][3], json::parse(R"({"name":"ETF","value":"fund"})"));
  EXPECT_EQ(config["exchanges"].size(), 55u);
  EXPECT_EQ(config["popular_index_symbols"].size(), 50u);
}

// Instruments here get the symbol X, so that the name decides the category. 债券黄金 holds both a bond
// and a gold keyword, and the commodity rule must win.
TEST(SymbolSearchCategories, RulesAndIds) {
  auto named = [](std::string name, std::string kind = "fund") {
    return testing::test_instrument("X", std::move(name), "SH", std::move(kind));
  };
  EXPECT_EQ(etf_category(named("债券黄金")), "COMMODITY");
  // Spaces alone count as an empty name after trimming, so the fallback is OTHER. The next line
  // has a real name that no rule hits, so it falls back to STOCK.
  EXPECT_EQ(etf_category(named("  ")), "OTHER");
  EXPECT_EQ(etf_category(named("科技ETF")), "STOCK");
  EXPECT_EQ(rules_category(named("中证红利低波", "index"), SearchRuleGroup::index, "OTHER"), "STRATEGY");
  EXPECT_EQ(rules_category(named("无名", "index"), SearchRuleGroup::index, "OTHER"), "OTHER");
  // Display names are trimmed before the lookup and resolve only within their own type, so the
  // same name gives nothing for index.
  EXPECT_EQ(search_category_id(" 科创板 ", "stock"), "OV_STOCK_STAR");
  EXPECT_EQ(search_category_id("科创板", "index"), "");
  EXPECT_EQ(search_category_id("ov_index_bond", "index"), "OV_INDEX_BOND");
  // A well-formed id is dropped when its prefix belongs to another type, so a leftover exchange
  // choice does not filter the wrong kind.
  EXPECT_EQ(search_category_id("OV_INDEX_BOND", "stock"), "");
  EXPECT_EQ(search_category_id("货币", "etf"), "OV_ETF_CURRENCY");
  EXPECT_EQ(search_category_id("CCFX", "futures"), "");
  EXPECT_EQ(search_category_id("TDX_BOARD_T4", ""), "");
}

}  // namespace
}  // namespace orv::market
