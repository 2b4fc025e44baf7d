/*
 * Feeds small JSON snapshots through the real decoder and checks the quote entries made from them:
 * rounding, turnover, error entries, names and row lookup. Most value tests go through
 * entry_values, which builds a document of one row and asks for one symbol, so each case depends
 * on that row and the float table alone.
 */
#include "backend/market/quote_disk_snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/market/symbol_test_catalog.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// A text that fails to decode is reported as a test failure, and an empty document is returned so
// that the caller can go on without reading a missing value.
QuoteSnapshotDocument snapshot_of(const std::string& text) {
  auto doc = decode_quote_snapshot(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(QuoteSnapshotDocument{});
}

// Parses the written payload again, so every call also proves that it is valid JSON. The catalog
// is null, so the names are just the code.
json entry_values(const std::string& row, const FloatShareTable& floats = {}, const char* symbol = "600000") {
  auto doc = snapshot_of(R"({"rows":[)" + row + "]}");
  const std::vector<std::string> symbols = {symbol};
  json payload = json::parse(disk_quotes_payload(doc, symbols, nullptr, floats));
  return payload["d"][0];
}

TEST(DiskQuotes, ValuesRoundingAndTurnover) {
  // The second entry has zero float shares, for the check after the loop that no rate is computed
  // from it.
  const FloatShareTable floats = {{"600000", 12'000'000}, {"000002", 0}};
  // The expected value is a json, so a case can ask for null as well as for a number; numbers
  // compare by value, so 1 equals 1.0.
  struct Case {
    const char* row;
    const char* member;
    json value;
  } cases[] = {
      {R"({"symbol":"600000","price":10.03125,"prev_close":10})", "ch", 0.0313},  // half away from zero
      {R"({"symbol":"600000","price":9.96875,"prev_close":10})", "ch", -0.0313},
      {R"({"symbol":"600000","price":10.125,"prev_close":10})", "chp", 1.25},
      {R"({"symbol":"600000","price":100.125,"prev_close":100})", "chp", 0.13},
      {R"({"symbol":"600000","price":7,"prev_close":0})", "chp", 0.0},
      {R"({"symbol":"600000","price":7,"prev_close":0})", "ch", 7.0},
      {R"({"symbol":"600000","price":7,"prev_close":"nan"})", "ch", nullptr},
      {R"({"symbol":"600000","price":7,"prev_close":1,"open":"x","high":"8.5"})", "open_price", nullptr},
      {R"({"symbol":"600000","price":7,"prev_close":1,"open":"x","high":"8.5"})", "high_price", 8.5},
      // R = 1,200,000 / (1200 x 10) = 100: volume in lots, 120,000 shares of 12,000,000.
      {R"({"symbol":"600000","price":10,"prev_close":9,"volume":1200,"amount":1200000})", "turnover", 1.0},
      // R = 1: the volume already counts shares.
      {R"({"symbol":"600000","price":10,"prev_close":9,"volume":1200,"amount":12000})", "turnover", 0.01},
      // No amount: lots.
      {R"({"symbol":"600000","price":10,"prev_close":9,"volume":"1200"})", "turnover", 1.0},
      {R"({"symbol":"600000","price":10,"prev_close":9,"volume":0})", "turnover", nullptr},
      {R"({"symbol":"600000","price":10,"prev_close":9,"volume":5,"turnover":"2.5"})", "turnover", 2.5},
  };
  for (const auto& c : cases) {
    json e = entry_values(c.row, floats);
    // An assert and not an expect, because an error entry has no `v` for the next line to read.
    ASSERT_EQ(e["s"], "ok") << c.row;
    EXPECT_EQ(e["v"][c.member], c.value) << c.row << " " << c.member;
  }
  // Float shares missing or zero: no computed turnover.
  EXPECT_TRUE(entry_values(R"({"symbol":"000002","price":10,"prev_close":9,"volume":100})", floats, "000002")["v"]["turnover"].is_null());
  // Price not above 0, prev_close unreadable, no row: error entries.
  for (const char* row : {R"({"symbol":"600000","price":0,"prev_close":1})", R"({"symbol":"600000","prev_close":1})",
                          R"({"symbol":"600000","price":"-1","prev_close":1})", R"({"symbol":"600000","price":1})",
                          R"({"symbol":"600000","price":1,"prev_close":"x"})", R"({"symbol":"600001","price":1,"prev_close":1})"})
    EXPECT_EQ(entry_values(row), json::parse(R"({"n":"600000","s":"error"})")) << row;
}

TEST(DiskQuotes, IndexFindsWhatTheScanFinds) {
  // Mixes a non-object, a row with only `code`, a numeric symbol, a padded one, a duplicate, a
  // null and a boolean, since the index and the scan must treat each kind alike.
  auto doc = snapshot_of(R"({"data":[1,{"code":"600000","price":1},{"symbol":600000,"price":2},
      {"symbol":" 600000 ","price":3},{"symbol":"SH.000001","price":4},{"symbol":"SH.000001","price":5},
      {"symbol":null,"price":6},{"symbol":true,"price":7}]})");
  for (const char* code : {"600000", "SH.000001", "", "true", "000001", "999999"}) {
    const SnapshotRow* indexed = quote_row_by_symbol(doc, code);
    // Compares addresses, so of the two rows with symbol SH.000001 both lookups must return the
    // same one; for a code without a row both must give null.
    EXPECT_EQ(indexed, quote_row_by_scan(doc, code)) << code;
  }
  EXPECT_EQ(*quote_row_by_symbol(doc, "600000")->quote.price, 2);   // the number's display form
  EXPECT_EQ(*quote_row_by_symbol(doc, "SH.000001")->quote.price, 4);  // the first of two
  EXPECT_EQ(*quote_row_by_symbol(doc, "")->quote.price, 1);           // no `symbol` at all comes first
  // `rows` wins over `data`; a `rows` that is not an array gives no rows.
  EXPECT_TRUE(snapshot_of(R"({"rows":{},"data":[{"symbol":"1"}]})").rows.empty());
}

TEST(DiskQuotes, FallbackPayloadAndPendingErrors) {
  // The quote mark in the first symbol must come out escaped, or the payload would not be valid
  // JSON.
  const std::vector<std::string> symbols = {"a\"b", "600000"};
  EXPECT_EQ(unavailable_quotes_payload(symbols), R"({"d":[{"n":"a\"b","s":"error"},{"n":"600000","s":"error"}],"s":"ok"})");
  // No symbols still give a complete payload with an empty list.
  EXPECT_EQ(unavailable_quotes_payload({}), R"({"d":[],"s":"ok"})");
  EXPECT_TRUE(snapshot_error_is_pending("disk snapshot stale"));
  // The system's capital N and the upper case text below match only because the error is
  // lower-cased first.
  EXPECT_TRUE(snapshot_error_is_pending("open /x failed: No such file or directory"));
  EXPECT_TRUE(snapshot_error_is_pending("Cache MISSING"));
  // A damaged file does not mend by waiting, so a decode error is not pending.
  EXPECT_FALSE(snapshot_error_is_pending("decode /x failed: incorrect header check"));
}

TEST(DiskQuotes, NamesFromTheCatalog) {
  MarketCatalog catalog(testing::symbol_test_instruments());
  auto doc = snapshot_of(R"({"rows":[{"symbol":"510300","price":4.2,"prev_close":4}]})");
  // Two spellings of one instrument: both must lead to the single row stored under 510300.
  const std::vector<std::string> symbols = {"510300", "SH510300"};
  json d = json::parse(disk_quotes_payload(doc, symbols, &catalog, {}))["d"];
  EXPECT_EQ(d[0]["v"]["description"], "沪深300ETF");
  EXPECT_EQ(d[0]["v"]["exchange"], "SH");
  EXPECT_EQ(d[0]["v"]["full_name"], "SH:510300");
  EXPECT_EQ(d[0]["v"]["short_name"], "510300 沪深300ETF");
  // The entry repeats the requested spelling in `n`, while `symbol` below holds the code that was
  // looked up.
  EXPECT_EQ(d[1]["n"], "SH510300");
  EXPECT_EQ(d[1]["v"]["symbol"], "510300");
  // Without a catalog: the code, "" and the code.
  json bare = json::parse(disk_quotes_payload(doc, symbols, nullptr, {}))["d"][0]["v"];
  EXPECT_EQ(bare["description"], "510300");
  EXPECT_EQ(bare["exchange"], "");
  EXPECT_EQ(bare["full_name"], "510300");
  // When the name equals the code, the short name is the code once, not twice.
  EXPECT_EQ(bare["short_name"], "510300");
}

}  // namespace
}  // namespace orv::market
