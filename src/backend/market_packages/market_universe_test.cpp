#include "backend/market_packages/market_universe.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

std::vector<UniverseRow> rows_of(const json& arr) { return {arr.begin(), arr.end()}; }

TEST(MarketUniverse, ParsePackageEnvelope) {
  struct Case {
    std::string_view text;
    const char* error;  // empty: parses
    std::size_t selected;
  } cases[] = {
      {R"({"rows":[{"symbol":"600000"}],"data":[{"symbol":"1"},{"symbol":"2"}]})", "", 1},
      {R"({"rows":[],"data":[{"symbol":"1"}]})", "", 0},
      {R"({"rows":null,"data":[{"symbol":"1"},{"symbol":"2"}]})", "", 2},
      {R"({"meta_ts":null,"extra":{"rows":1},"extra":2})", "", 0},
      {R"({"rows":[],"rows":[]})", "duplicate field `rows`", 0},
      {R"({"rows":null,"rows":[]})", "duplicate field `rows`", 0},
      {R"({"rows":["x"]})", "invalid type", 0},
      {R"({"rows":[null]})", "invalid type", 0},
      {R"({"data_version":7})", "invalid type", 0},
      {R"({"rows":{}})", "invalid type", 0},
      {R"({"rows":[]} x)", "parse error", 0},
      {R"([])", "invalid type", 0},
      {R"({"provider_aliases":[{"alias":"CSI:1"}]})", "missing field `symbol`", 0},
      {R"({"provider_aliases":[{"symbol":"S"}]})", "missing field `alias`", 0},
      {R"({"provider_aliases":[{"alias":"a","symbol":"S","alias":"b"}]})", "duplicate field `alias`", 0},
      {R"({"provider_aliases":[{"alias":"a","symbol":"S","note":1,"note":2}]})", "", 0},
      // One whole text: no byte-order mark before it, no NUL (where the parser stops) after it.
      {"\xEF\xBB\xBF{\"rows\":[]}", "byte-order mark", 0},
      {std::string_view("{\"rows\":[]}\0{\"rows\":1}", 22), "NUL byte", 0},
  };
  for (const auto& c : cases) {
    auto pkg = parse_package(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(pkg) << c.text << ": " << pkg.error().message;
      EXPECT_EQ(pkg->selected_rows().size(), c.selected) << c.text;
    } else {
      ASSERT_FALSE(pkg) << c.text;
      EXPECT_NE(pkg.error().message.find(c.error), std::string::npos) << c.text << ": " << pkg.error().message;
    }
  }
  // A member repeated inside a row keeps its last value.
  auto pkg = parse_package(R"({"rows":[{"symbol":"1","symbol":"600000"}]})");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->selected_rows()[0]["symbol"], "600000");
}

TEST(MarketUniverse, RowTextField) {
  struct Case {
    const char* row;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"code":600000})", "600000"},
      {R"({"code":-5})", "-5"},
      {R"({"symbol":600000.0,"code":"  1 "})", "1"},
      {R"({"symbol":"   ","code":"2"})", "2"},
      {R"({"symbol":18446744073709551615})", std::nullopt},
      {R"({"symbol":true,"stock_code":[1],"code":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(row_text_field(json::parse(c.row), {"symbol", "stock_code", "code"}), c.text) << c.row;
}

TEST(MarketUniverse, BuildRowsToInstruments) {
  auto rows = rows_of(json::parse(R"([
    {"code": "600000"},
    {"symbol": "159915", "type": " ETF "},
    {"symbol": "sh.000001", "security_type": "Index", "name": "上证指数"},
    {"symbol": "600001", "type": 1},
    {"symbol": "600002", "list_status": "d"},
    {"symbol": "600003", "status": "退市"},
    {"symbol": "600004", "status": "P"},
    {"symbol": "600005", "status": "Delisted"},
    {"symbol": "600006", "status": "L", "listing_date": 19991110, "source": "x"},
    {"symbol": "xshg:600007"},
    {"symbol": "159900"},
    {"symbol": "510300"},
    {"symbol": "830001"},
    {"symbol": "000001", "exchange": " sz "},
    {"symbol": "   "},
    {"symbol": "600008", "search_aliases": "PAYH|平安银行; payh ,,"},
    {"symbol": "600009", "search_aliases": ["PAYH", 7, "payh"]},
    {"symbol": "600010", "search_aliases": "a,b；c | d"},
    {"symbol": "600011", "search_aliases": "-|--|x"},
    {"symbol": "600012", "search_aliases": "k0|K0|k1|K1|k2|K2|k3|K3|k4|K4|k5|K5|k6|K6|k7|K7|k8|K8|k9|K9"}
  ])"));
  auto built = market_universe_build(rows);
  ASSERT_TRUE(built) << built.error().message;
  std::map<std::string, CatalogInstrument> by;
  for (const auto& r : *built) by[r.symbol] = r;
  struct Expect {
    std::string symbol, kind, exchange, full_name;
  } expects[] = {
      {"600000", "stock", "SH", "SH:600000"}, {"159915", "fund", "SZ", "SZ:159915"},
      {"SH.000001", "index", "SH", "SH:000001"}, {"600001", "stock", "SH", "SH:600001"},
      {"600006", "stock", "SH", "SH:600006"}, {"600007", "stock", "SH", "SH:600007"},
      {"159900", "stock", "A", "A:159900"},   {"510300", "stock", "SH", "SH:510300"},
      {"830001", "stock", "BJ", "BJ:830001"}, {"000001", "stock", "sz", "sz:000001"},
  };
  for (const auto& e : expects) {
    ASSERT_TRUE(by.contains(e.symbol)) << e.symbol;
    EXPECT_EQ(by[e.symbol].kind, e.kind) << e.symbol;
    EXPECT_EQ(by[e.symbol].exchange, e.exchange) << e.symbol;
    EXPECT_EQ(by[e.symbol].full_name, e.full_name) << e.symbol;
  }
  for (const char* dropped : {"600002", "600003", "600004", "600005"}) EXPECT_FALSE(by.contains(dropped));
  EXPECT_EQ(built->size(), 15u);
  EXPECT_EQ(built->front().symbol, "600000");  // input order kept
  EXPECT_EQ(by["600000"].name, "600000");
  EXPECT_EQ(by["SH.000001"].name, "上证指数");
  EXPECT_EQ(by["600006"].list_date, "19991110");
  EXPECT_EQ(by["600006"].source, "x");
  EXPECT_EQ(by["600000"].list_date, std::nullopt);
  EXPECT_EQ(by["600008"].search_aliases, (std::vector<std::string>{"PAYH", "平安银行"}));
  EXPECT_EQ(by["600009"].search_aliases, (std::vector<std::string>{"PAYH"}));
  EXPECT_EQ(by["600010"].search_aliases, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(by["600011"].search_aliases, (std::vector<std::string>{"-", "x"}));  // one empty key survives
  // Many aliases (past the short-list search): still the first of each key, in order.
  EXPECT_EQ(by["600012"].search_aliases,
            (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}));
}

TEST(MarketUniverse, BuildFailures) {
  struct Case {
    const char* rows;
    const char* error;
  } cases[] = {
      {R"([{"symbol":"sh.600000"},{"symbol":"SH.600000"}])", "market universe duplicate symbol: SH.600000"},
      {R"([{"symbol":"600000"},{"code":" 600000 "}])", "market universe duplicate symbol: 600000"},
      {R"([])", "market universe has no active stock rows"},
      {R"([{"symbol":"600000","status":"D"},{"symbol":""}])", "market universe has no active stock rows"},
  };
  for (const auto& c : cases) {
    auto built = market_universe_build(rows_of(json::parse(c.rows)));
    ASSERT_FALSE(built) << c.rows;
    EXPECT_EQ(built.error().message, c.error);
  }
  // A delisted twin drops out before the duplicate test; an index-only list passes.
  EXPECT_TRUE(market_universe_build(rows_of(json::parse(
      R"([{"symbol":"sh.600000","status":"D"},{"symbol":"SH.600000"}])"))));
  EXPECT_TRUE(market_universe_build(rows_of(json::parse(R"([{"symbol":"SH.000300","type":"index"}])"))));
}

TEST(MarketUniverse, CandidatePathsAndReader) {
  test::TempDir tmp;
  MarketDataFolders f{tmp.path() / "data", tmp.path() / "res"};
  auto paths = market_package_candidate_paths(f, "u.json.gz");
  EXPECT_EQ(paths[0], tmp.path() / "data/runtime/market_data_cache/u.json.gz");
  EXPECT_EQ(paths[1], tmp.path() / "res/runtime/market_data_cache/u.json.gz");

  auto missing = read_market_package_file(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "market package missing: " + paths[0].string() + ", " + paths[1].string());

  test::write_gz_file(paths[1], R"({"rows":[{"symbol":"1"}]})");
  auto shipped = read_market_package_file(paths);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->selected_rows().size(), 1u);

  test::write_gz_file(paths[0], R"({"rows":[{"symbol":"1"},{"symbol":"2"}]})");
  EXPECT_EQ(read_market_package_file(paths)->selected_rows().size(), 2u);

  test::write_plain_file(paths[0], "not gzip");
  auto broken = read_market_package_file(paths);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("decode " + paths[0].string() + " failed: ")) << broken.error().message;

  test::write_gz_file(paths[0], R"({"rows":[1]})");
  EXPECT_TRUE(read_market_package_file(paths).error().message.starts_with("parse " + paths[0].string() + " failed: "));
}

TEST(MarketUniverse, MergeExhqIndexCatalog) {
  test::TempDir tmp;
  auto base = [] {
    return *market_universe_build(rows_of(json::parse(
        R"([{"symbol":"000300"},{"symbol":"SH.000300","type":"index","search_aliases":"CSI:000300"}])")));
  };
  auto rows = base();
  ASSERT_TRUE(merge_exhq_index_catalog(tmp.path(), rows));  // no file: no change
  EXPECT_EQ(rows, base());

  test::write_plain_file(tmp.path() / "backend/data/tdx_exhq_index_catalog.json", R"({
    "authority": {}, "schema_version": 1,
    "provider_aliases": [
      {"alias": " csi:000300 ", "symbol": "SH.000300"},
      {"alias": "CNI:399001", "symbol": "SH.000300"},
      {"alias": "CSI:H30597", "symbol": "ZZ.H30597"},
      {"alias": "CSI:X", "symbol": "SZ.NOPE1"}
    ],
    "rows": [
      {"symbol": "SH.000300", "security_type": "index", "name": "other", "source": "tdx_exhq"},
      {"symbol": "ZZ.H30597", "code": "H30597", "exchange": "ZZ", "security_type": "index",
       "source": "tdx_exhq", "sector_category": "theme"}
    ]})");
  ASSERT_TRUE(merge_exhq_index_catalog(tmp.path(), rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].search_aliases, (std::vector<std::string>{"CSI:000300", "CNI:399001"}));
  EXPECT_EQ(rows[1].name, "SH.000300");  // the existing instrument keeps its fields
  EXPECT_EQ(rows[2].symbol, "ZZ.H30597");
  EXPECT_TRUE(rows[2].search_aliases.empty());  // aliases see only earlier instruments

  test::write_plain_file(tmp.path() / "backend/data/tdx_exhq_index_catalog.json", "{\"rows\":[]}");
  EXPECT_EQ(merge_exhq_index_catalog(tmp.path(), rows).error().message, "market universe has no active stock rows");
  test::write_plain_file(tmp.path() / "backend/data/tdx_exhq_index_catalog.json", "{\"rows\":[\xff]}");
  EXPECT_TRUE(merge_exhq_index_catalog(tmp.path(), rows).error().message.starts_with("open "));
}

// The reader the catalog files had before the one-pass decode: the generic
// package parse, then the build of its selected rows.
Result<std::vector<CatalogInstrument>> generic_universe(std::string_view text) {
  auto pkg = parse_package(text);
  if (!pkg) return std::unexpected(pkg.error());
  return market_universe_build(pkg->selected_rows());
}

// Where the one-pass decode answers, it answers what the generic reader does.
::testing::AssertionResult decode_agrees(std::string_view text, bool* took_fast = nullptr) {
  auto fast = universe_instruments_fast(text);
  if (took_fast) *took_fast = fast.has_value();
  if (!fast) return ::testing::AssertionSuccess();
  auto reference = generic_universe(text);
  if (!reference) return ::testing::AssertionFailure() << "decoded, but the generic reader says " << reference.error().message;
  if (*fast != *reference) return ::testing::AssertionFailure() << "instruments differ";
  return ::testing::AssertionSuccess();
}

TEST(MarketUniverse, OnePassDecodeMatchesGenericReader) {
  struct Case {
    std::string text;
    bool fast;  // the one-pass decode answers it itself
  } cases[] = {
      {R"({"data_version":"v","rows":[{"symbol":"600000","name":" 浦发 ","exchange":"SH","security_type":"stock","list_date":"19991110","search_aliases":"PF|浦发；pf，x, ;","source":"s"}]})", true},
      {R"({"rows":[{"symbol":"1","symbol":"600000","name":"a","name":"b"}]})", true},
      {R"({"rows":[{"code":600000},{"code":-5,"type":"index"},{"code":-0},{"stock_code":9223372036854775807}]})", true},
      {R"({"rows":[{"symbol":9223372036854775808,"code":"600001"},{"symbol":1.0,"code":"600002"},{"symbol":1e2,"code":"600003"}]})", true},
      {R"({"rows":[{"symbol":true,"stock_code":null,"code":[1],"name":{}},{"symbol":"  \t","code":"600004"}]})", true},
      {R"({"rows":[{"symbol":"\u0036\u0030\u0030\u0030\u0030\u0030","name":"\u6307\u6570\ud83d\ude00\u0000x"}]})", true},
      {R"({"rows":[{"symbol":"600000","search_aliases":["A"," a ",1,null,"b",""]},{"symbol":"600001","search_aliases":{"x":"y"}}]})", true},
      {R"({"rows":[{"symbol":"600000","status":"delisted"},{"symbol":"600001","list_status":"P"},{"symbol":"600002","status":"退市"}]})", false},
      {R"({"rows":[{"symbol":"600000","status":"L"},{"symbol":"600000"}]})", false},
      {R"({"rows":null,"data":[{"symbol":"600000"}],"meta_ts":null,"updated_at":"u"})", true},
      {R"({"rows":[],"data":[{"symbol":"600000"}]})", false},
      {R"({"data":[{"symbol":"600000"}],"rows":[{"symbol":"600001"}],"extra":1,"extra":[2]})", true},
      {R"({"rows":[{"symbol":"600000"}],"provider_aliases":[{"alias":"CSI:1","symbol":"SH.000300","note":1,"note":2}]})", true},
      {R"({"rows":[{"symbol":"600000"}],"provider_aliases":[{"alias":"a","symbol":"S","alias":"b"}]})", false},
      {R"({"rows":[{"symbol":"600000"}],"provider_aliases":[{"alias":"a"}]})", false},
      {R"({"rows":[{"symbol":"600000"}],"provider_aliases":[{"alias":"a","symbol":7}]})", false},
      {R"({"rows":[{"symbol":"600000"}],"rows":null})", false},
      {R"({"rows":[{"symbol":"600000"},7]})", false},
      {R"({"rows":[{"symbol":"600000"}],"data":{}})", false},
      {R"({"rows":[{"symbol":"600000"}],"data_version":7})", false},
      {R"({"rows":[{"symbol":"600000"}]} x)", false},
      {"\xEF\xBB\xBF{\"rows\":[{\"symbol\":\"600000\"}]}", false},
      {R"({"rows":[{"symbol":"600000","x":1e400}]})", false},
      {R"({"rows":[{"symbol":"600000","x":"\ud800"}]})", false},
      {R"({"rows":[{"symbol":"600000","x":"\udc00\u0041"}]})", false},
      {"{\"rows\":[{\"symbol\":\"600000\",\"x\":\"\xC3\x28\"}]}", false},
      {"{\"rows\":[{\"symbol\":\"600000\",\"x\":\"\x01\"}]}", false},
      {R"({"rows":[{"symbol":"600000","x":-}]})", false},
      {"{\"rows\":[{\"symbol\":\"600000\",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}]}", false},
      {R"([{"symbol":"600000"}])", false},
      {R"({})", false},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    bool took_fast = false;
    EXPECT_TRUE(decode_agrees(c.text, &took_fast)) << c.text;
    EXPECT_EQ(took_fast, c.fast) << c.text;
    // The file reader gives what the package reader and the build give, errors included.
    const auto path = tmp.path() / "u.json.gz";
    test::write_gz_file(path, c.text);
    auto got = read_gz_universe_file(path);
    auto pkg = read_gz_package_file(path);
    auto want = pkg ? market_universe_build(pkg->selected_rows())
                    : Result<std::vector<CatalogInstrument>>(std::unexpected(pkg.error()));
    ASSERT_EQ(got.has_value(), want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *want) << c.text;
    } else {
      EXPECT_EQ(got.error().code, want.error().code) << c.text;
      EXPECT_EQ(got.error().message, want.error().message) << c.text;
    }
  }
}

// Generated documents: random members, kinds, repeats, spacing and escapes,
// some cut or with a byte changed.
TEST(MarketUniverse, OnePassDecodeRandomized) {
  std::mt19937 rng(20240517);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"symbol", "stock_code", "code", "name", "stock_name", "exchange", "security_type",
                         "symbol_type", "type", "status", "list_status", "search_aliases", "list_date",
                         "listing_date", "source", "other"};
  const char* texts[] = {"600000", " 600001 ", "sh.600002", "SZ.399001", "index", "ETF", "fund", "D", "P",
                         "退市", "listed", "", "  ", "a|b;c", "x，y；z", "\\u0041\\u6307", "\\t", "920001", "000300"};
  auto space = [&] { return pick(4) == 0 ? std::string(" \n\t", static_cast<std::size_t>(1 + pick(3))) : std::string(); };
  auto value = [&]() -> std::string {
    switch (pick(12)) {
      case 0: return std::to_string(600000 + pick(50));
      case 1: return "-" + std::to_string(pick(3));
      case 2: return "9223372036854775808";
      case 3: return "1.5e1";
      case 4: return pick(2) ? "true" : "null";
      case 5: return "[\"A\",1,\" b \"]";
      case 6: return "{\"k\":[]}";
      default: return std::string("\"") + texts[pick(static_cast<int>(std::size(texts)))] + "\"";
    }
  };
  int fast = 0;
  constexpr int kDocs = 3000;
  for (int d = 0; d < kDocs; ++d) {
    std::string doc = "{" + space();
    const char* list = pick(5) == 0 ? "data" : "rows";
    doc += std::string("\"") + list + "\":" + space() + "[";
    const int rows = 1 + pick(6);
    for (int r = 0; r < rows; ++r) {
      if (r) doc += ",";
      doc += space() + "{";
      const int members = pick(6);
      for (int m = 0; m < members; ++m) {
        if (m) doc += ",";
        doc += std::string("\"") + names[pick(static_cast<int>(std::size(names)))] + "\":" + space() + value();
      }
      doc += "}" + space();
    }
    doc += "]";
    if (pick(4) == 0) doc += ",\"provider_aliases\":[{\"alias\":\"CSI:1\",\"symbol\":\"SH.000300\"}]";
    if (pick(8) == 0) doc += ",\"rows\":null";
    if (pick(6) == 0) doc += ",\"data_version\":" + value();
    doc += "}";
    if (pick(10) == 0) doc.resize(static_cast<std::size_t>(pick(static_cast<int>(doc.size()))));
    if (pick(10) == 0 && !doc.empty()) doc[static_cast<std::size_t>(pick(static_cast<int>(doc.size())))] = "\",:[]{}x\\"[pick(9)];
    bool took_fast = false;
    ASSERT_TRUE(decode_agrees(doc, &took_fast)) << doc;
    fast += took_fast ? 1 : 0;
  }
  // Most generated documents are ones the decode answers itself.
  EXPECT_GT(fast, kDocs / 3);
}

}  // namespace
}  // namespace orv::market
