#include "backend/market_packages/catalog_queries.hpp"

#include <random>

#include <gtest/gtest.h>

#include "backend/market_packages/market_universe.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

CatalogInstrument row(std::string symbol, std::string kind, std::string exchange,
                      std::vector<std::string> aliases = {}, std::string source = "") {
  CatalogInstrument r;
  r.symbol = std::move(symbol);
  r.kind = std::move(kind);
  r.exchange = std::move(exchange);
  r.search_aliases = std::move(aliases);
  r.source = std::move(source);
  r.name = r.symbol;
  return r;
}

// A small catalog with the shapes the resolution cares about.
std::vector<CatalogInstrument> sample_rows() {
  return {
      row("600000", "stock", "SH"),
      row("000001", "stock", "SZ"),
      row("SH.000300", "index", "SH", {"CSI:000300"}),
      row("SZ.399001", "index", "SZ", {"CNI:399001"}),
      row("ZZ.H30597", "index", "ZZ", {}, "tdx_exhq"),
      row("SH.000905", "index", "SH"),
      row("ZZ.000905", "index", "ZZ"),
      row("510300", "fund", "SH"),
      row("HK:00700", "stock", "A"),
      row("00700", "stock", "A"),
      row("平安", "stock", "A"),
      row("TDX.880001", "index", "TDX"),
      row("ZZ.F00001", "fund", "ZZ"),
      row("SZ.000001", "index", "xshe"),
  };
}

TEST(CatalogQueries, ClassificationTable) {
  MarketCatalog catalog(sample_rows());
  struct Case {
    std::string_view text;
    std::optional<std::string_view> symbol;  // nothing: no match
  } cases[] = {
      {"index:sh:000300", "SH.000300"},
      {" Equity : SH : 600000 ", "600000"},
      {"stock:SH:600000", std::nullopt},
      {"future:SH:600000", std::nullopt},
      {"equity:XX:600000", std::nullopt},
      {"equity:SZ:600000", std::nullopt},       // exchange must match
      {"equity:SH:", std::nullopt},
      {"equity:ZZ:H30597", std::nullopt},       // looks for ZZ.H30597 of kind stock
      {"fund:zz:f00001", "ZZ.F00001"},          // ZZ symbols keep the exchange
      {"fund:sh:510300", "510300"},
      {"index:SZ:000001", "SZ.000001"},         // stored exchange "xshe" normalizes to SZ
      {"CSI:000300", "SH.000300"},              // via the provider alias
      {"ZZ.000300", "SH.000300"},
      {"cni.399001", "SZ.399001"},
      {"GZ:399001", "SZ.399001"},
      {"CSI:000905", std::nullopt},             // no alias CSI:000905
      {"ZZ.000905", "ZZ.000905"},               // the bare text is itself a symbol
      {"000300.SH", "SH.000300"},
      {"sh000300", "SH.000300"},
      {"000300", "SH.000300"},                  // the one index ending in .000300
      {"000905", std::nullopt},                 // two indices end in .000905
      {"H30597", "ZZ.H30597"},
      {"600000", "600000"},
      {" sh:600000 ", "600000"},                // bare code first
      {"HK:00700", "00700"},                    // bare code, then the text itself
      {"平安", "平安"},
      {"880001", "TDX.880001"},
      {"SH.1234", std::nullopt},
      {"", std::nullopt},
      {"a:b:c:d", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = classify_catalog_symbol(catalog, c.text);
    auto scan = classify_catalog_symbol_scan(catalog.instruments(), c.text);
    EXPECT_EQ(hit ? std::optional<std::string_view>(hit->symbol) : std::nullopt, c.symbol) << "[" << c.text << "]";
    EXPECT_EQ(hit, scan) << "[" << c.text << "]";
  }
  // The bare code wins over the alias when an instrument has that symbol.
  auto rows = sample_rows();
  rows.push_back(row("000300", "stock", "SZ"));
  MarketCatalog with_bare(rows);
  EXPECT_EQ(classify_catalog_symbol(with_bare, "CSI:000300")->symbol, "000300");
  EXPECT_EQ(classify_catalog_symbol(with_bare, "000300")->symbol, "000300");
  // A full copy comes back.
  EXPECT_EQ(*classify_catalog_symbol(catalog, "ZZ.H30597"), sample_rows()[4]);
}

TEST(CatalogQueries, FindCatalogInstrumentIsFirstExactMatch) {
  auto rows = sample_rows();
  rows.push_back(row("SZ.000001", "index", "SZ"));
  EXPECT_EQ(find_catalog_instrument(rows, "index", "SZ.000001", "SZ")->exchange, "xshe");
  EXPECT_FALSE(find_catalog_instrument(rows, "index", "sz.000001", "SZ"));
  EXPECT_FALSE(find_catalog_instrument(rows, "Index", "SZ.000001", "SZ"));
  EXPECT_FALSE(find_catalog_instrument(rows, "index", "SZ.000001", "sz"));
}

// The lookup tables answer exactly what the linear scans answer, including
// "first in catalog order" among repeated symbols and aliases.
TEST(CatalogQueries, IndexedClassificationEqualsLinearScan) {
  std::mt19937 rng(7);
  std::vector<CatalogInstrument> rows;
  const char* exchanges[] = {"SH", "SZ", "BJ", "ZZ", "GZ", "TDX", "sse", "A"};
  const char* kinds[] = {"stock", "index", "fund"};
  auto code = [&] { return std::to_string(100000 + rng() % 400); };
  for (int i = 0; i < 1500; ++i) {
    std::string ex = exchanges[rng() % 8];
    std::string kind = kinds[rng() % 3];
    std::string sym = (kind == "index" || rng() % 4 == 0) ? ex + "." + code() : code();
    std::vector<std::string> aliases;
    if (rng() % 3 == 0) aliases.push_back((rng() % 2 ? "CSI:" : "CNI:") + code());
    rows.push_back(row(sym, kind, ex, aliases));  // repeated symbols and aliases on purpose
  }
  MarketCatalog catalog(rows);
  std::vector<std::string> queries;
  for (int i = 0; i < 3000; ++i) {
    std::string c = code(), ex = exchanges[rng() % 8];
    switch (rng() % 9) {
      case 0: queries.push_back(c); break;
      case 1: queries.push_back(ex + "." + c); break;
      case 2: queries.push_back(c + "." + ex); break;
      case 3: queries.push_back(ex + c); break;
      case 4: queries.push_back(std::string(kinds[rng() % 3] == std::string("stock") ? "equity" : kinds[rng() % 3]) + ":" + ex + ":" + c); break;
      case 5: queries.push_back((rng() % 2 ? "CSI:" : "cni.") + c); break;
      case 6: queries.push_back("zz:" + c); break;
      case 7: queries.push_back(" gz." + c + " "); break;
      default: queries.push_back("x:" + c); break;
    }
  }
  int matched = 0;
  for (const auto& q : queries) {
    auto fast = classify_catalog_symbol(catalog, q);
    ASSERT_EQ(fast, classify_catalog_symbol_scan(catalog.instruments(), q)) << q;
    matched += fast.has_value();
  }
  EXPECT_GT(matched, 500);  // the queries do reach instruments
}

TEST(CatalogQueries, CurrentCatalogOfTheProcessSlot) {
  // The process-wide slot is used by this test only.
  test::TempDir tmp;
  MarketDataFolders folders{tmp.path() / "data", tmp.path() / "res"};
  auto first = current_market_catalog(folders);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("market package missing: "));
  test::write_gz_file(test::market_cache_file(folders.resource_dir, "market-universe.json.gz"),
                      nlohmann::json{{"rows", test::synthetic_universe_rows(1334, 0, 0, "s")}}.dump());
  auto handle = current_market_catalog(folders);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ((*handle)->stock_count(), 4002u);
  EXPECT_EQ(classify_catalog_symbol(**handle, "000300.SH")->symbol, "SH.000300");  // built-in index
  EXPECT_EQ(*reload_market_catalog(folders), 4002u);
}

}  // namespace
}  // namespace orv::market
