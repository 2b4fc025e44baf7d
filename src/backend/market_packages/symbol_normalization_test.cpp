#include "backend/market_packages/symbol_normalization.hpp"

#include <gtest/gtest.h>

namespace orv::market {
namespace {

TEST(SymbolNormalization, NormalizeExchange) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {" xshg ", "SH"}, {"sse", "SH"}, {"SZSE", "SZ"}, {"xshe", "SZ"}, {"bse", "BJ"},
      {"XBSE", "BJ"}, {"csi", "ZZ"}, {"XCNI", "GZ"}, {"tdx", "TDX"}, {"", std::nullopt},
      {"SHE", std::nullopt}, {"SZE", std::nullopt}, {"SHSE", std::nullopt}, {"S H", std::nullopt},
      {"\xE3\x80\x80SH\xE3\x80\x80", "SH"},  // ideographic spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_exchange(c.in), c.out) << "[" << c.in << "]";
}

TEST(SymbolNormalization, CanonicalIndexSymbol) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"csi:000300", "ZZ.000300"},   {"000300.sh", "SH.000300"},  {"sz399001", "SZ.399001"},
      {"ZZ.H30597", "ZZ.H30597"},    {"HK:00700", "HK:00700"},    {"SH.1234", "SH.1234"},
      {"SH:ABC", "SH:ABC"},          {"XBSE:899050", "BJ.899050"}, {"cni.399001", "GZ.399001"},
      {"TDX.880001", "TDX.880001"},  {"399001.XSHE", "SZ.399001"}, {" sh : 000001 ", "SH.000001"},
      {"sh 000001", "SH.000001"},    {"sh1234", "SH1234"},          {"600000", "600000"},
      {"equity:SH:600000", "EQUITY:SH:600000"},
      {" \xE5\xB9\xB3\xE5\xAE\x89" "abc ", "\xE5\xB9\xB3\xE5\xAE\x89" "ABC"},  // Chinese first: unchanged
      {"sh\xE5\xB9\xB3\xE5\xAE\x89", "SH\xE5\xB9\xB3\xE5\xAE\x89"},         // code not alnum
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_index_symbol(c.in), c.out) << "[" << c.in << "]";
}

TEST(SymbolNormalization, BareSymbolCode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"sh:600000", "600000"}, {"equity:SH:600000", "600000"}, {"SH.600000", "SH.600000"},
      {"SH: 600000", " 600000"}, {"  600000\t", "600000"}, {"", ""}, {"abc:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_symbol_code(c.in), c.out) << "[" << c.in << "]";
}

TEST(SymbolNormalization, ExchangeFundCodes) {
  struct Case {
    std::string_view exchange, code;
    bool fund;
  } cases[] = {
      {"SZ", "159900", false}, {"SZ", "159901", true}, {"SZ", "158001", true}, {"SZ", "157001", false},
      {"SH", "520499", false}, {"SH", "520500", true}, {"SH", "520999", true}, {"SH", "521000", false},
      {"SH", "51000", false},  {"SH", "510300", true}, {"SH", "514000", false}, {"SH", "519000", false},
      {"SH", "589001", true},  {"BJ", "510300", false}, {"sh", "510300", false}, {"SH", "51030a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_exchange_fund_code(c.exchange, c.code), c.fund) << c.exchange << " " << c.code;
}

TEST(SymbolNormalization, ClassifyTdxSecurity) {
  using K = TdxSecurityKind;
  struct Case {
    std::string_view market, code;
    K kind;
  } cases[] = {
      {"BJ", "899050", K::index}, {"BJ", "899601", K::index}, {"BJ", "920001", K::stock},
      {"BJ", "830001", K::other}, {"SH", "000300", K::index}, {"SZ", "399001", K::index},
      {"SZ", "000001", K::stock}, {"SH", "600000", K::stock}, {"SH", "689009", K::stock},
      {"SH", "510300", K::etf},   {"SZ", "159915", K::etf},   {"SZ", "159900", K::other},
      {"SZ", "302132", K::stock}, {"SH", "900901", K::other}, {"XSHG", "510300", K::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_tdx_security(c.market, c.code), c.kind) << c.market << " " << c.code;
}

}  // namespace
}  // namespace orv::market
