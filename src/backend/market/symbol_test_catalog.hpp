// Test-only: a small hand-made market catalog with one instrument of every
// kind the symbol routes tell apart, and a generated one of any size. Not part
// of the service.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "backend/market_packages/market_catalog.hpp"

namespace orv::market::testing {

// The strings are taken by value and moved in, so callers may pass literals or temporaries. Texts
// are stored as given, with no change of case, which lets the fixture hold irregular rows.
inline CatalogInstrument test_instrument(std::string symbol, std::string name, std::string exchange, std::string kind,
                                         std::string source = "", std::vector<std::string> aliases = {}) {
  CatalogInstrument r;
  const auto dot = symbol.rfind('.');
  // Must run before symbol and exchange are moved from below. Only the part after the last dot is
  // used: SH.000001 on SH becomes SH:000001, and 600999 on sh becomes sh:600999.
  r.full_name = exchange + ":" + (dot == std::string::npos ? symbol : symbol.substr(dot + 1));
  r.symbol = std::move(symbol);
  r.name = std::move(name);
  r.exchange = std::move(exchange);
  r.kind = std::move(kind);
  r.source = std::move(source);
  r.search_aliases = std::move(aliases);
  return r;
}

// The search tests list exact results over these rows, so adding or renaming one can change many
// expected lists. Some rows are irregular on purpose: 600999 has a lower-case exchange, 159999 an
// empty name, and of the three TDX rows only 880001 has a source that counts as a board.
inline std::vector<CatalogInstrument> symbol_test_instruments() {
  return {
      test_instrument("600000", "浦发银行", "SH", "stock", "", {"PFYH"}),
      test_instrument("600999", "小写交易所", "sh", "stock"),
      test_instrument("688001", "华兴源创", "SH", "stock"),
      test_instrument("300750", "宁德时代", "SZ", "stock"),
      test_instrument("000001", "平安银行", "SZ", "stock"),
      test_instrument("920001", "北证样本", "BJ", "stock"),
      test_instrument("510300", "沪深300ETF", "SH", "fund"),
      test_instrument("511880", "银华日利", "SH", "fund"),
      test_instrument("518880", "黄金ETF", "SH", "fund"),
      test_instrument("513100", "纳指ETF", "SH", "fund"),
      test_instrument("511010", "国债ETF", "SH", "fund"),
      test_instrument("159001", "债券黄金", "SZ", "fund"),
      test_instrument("159999", "", "SZ", "fund"),
      test_instrument("SH.000001", "上证指数", "SH", "index"),
      test_instrument("SH.000016", "上证50", "SH", "index"),
      test_instrument("SH.000050", "上证50等权", "SH", "index"),
      test_instrument("SH.000300", "沪深300", "SH", "index"),
      test_instrument("SH.000905", "中证500", "SH", "index", "tdx_exhq"),
      test_instrument("SH.000922", "中证红利低波", "SH", "index"),
      test_instrument("SZ.399001", "深证成指", "SZ", "index"),
      test_instrument("SZ.399006", "创业板指", "SZ", "index", "tdx_exhq"),
      test_instrument("ZZ.000985", "中证全指", "ZZ", "index"),
      test_instrument("GZ.980017", "国证芯片", "GZ", "index"),
      test_instrument("BJ.899050", "北证50", "BJ", "index"),
      test_instrument("TDX.880001", "银行", "TDX", "index", "tdx_board:type2:level1"),
      test_instrument("TDX.880500", "概念样本", "TDX", "index", "TDX_BOARD:TYPE4:LEVEL0"),
      test_instrument("TDX.880900", "不是板块", "TDX", "index", "tdx_board"),
      test_instrument("HK.00700", "港股样本", "HK", "stock"),
  };
}

// `stocks` stocks spread over SH, SZ and BJ (codes from 601000, 002000 and
// 930000), named "<tag> <code>".
inline std::vector<CatalogInstrument> generated_stocks(int stocks, const std::string& tag = "gen") {
  std::vector<CatalogInstrument> out;
  const struct {
    const char* exchange;
    int base;
  } markets[] = {{"SH", 601000}, {"SZ", 2000}, {"BJ", 930000}};
  // Deals the stocks out in turn: i % 3 picks the market and i / 3 the offset from its base. For i
  // = 4 that is SZ with 2000 + 1, printed as 002001. Any two or more stocks therefore span several
  // exchanges, and codes keep six digits up to 210000 stocks.
  for (int i = 0; i < stocks; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%06d", markets[i % 3].base + i / 3);
    out.push_back(test_instrument(code, tag + " " + code, markets[i % 3].exchange, "stock"));
  }
  return out;
}

}  // namespace orv::market::testing
