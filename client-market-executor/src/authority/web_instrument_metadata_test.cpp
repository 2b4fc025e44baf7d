#include "authority/web_instrument_metadata.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

std::string decode_metadata(std::string_view text) {
  return testing::decode(text, read_web_instrument_metadata, write_web_instrument_metadata);
}

TEST(WebInstrumentMetadata, ReadingAndWriting) {
  // Absent and null optional members are written back as null; values come back as read.
  EXPECT_EQ(decode_metadata(R"({"canonical":"c","instrument_kind":"month","unavailable_periods":{"1m":"gap","1m":"later"},)"
                   R"("verified_no_trade_dates":null,"back_adjustment_unavailable":null,"mapping_observation":{"z":1,"a":[2]}})"),
            R"({"back_adjustment":null,"back_adjustment_pending":null,"back_adjustment_unavailable":null,)"
            R"("canonical":"c","catalog_entry":null,"hot_pack_reconstruction":null,"hot_pack_unavailable":null,)"
            R"("instrument_kind":"month","mapping_observation":{"a":[2],"z":1},"provisional_source_history":null,)"
            R"("unavailable_periods":{"1m":"later"},"verified_no_trade_dates":null})");
  // The positional form: each element lands in its own member.
  EXPECT_EQ(decode_metadata(R"(["c","continuous",{"e":3},{"1m":"g"},[1],"p",{"b":1},"none",{"m":2},"bp","hu","hr"])"),
            R"({"back_adjustment":{"b":1},"back_adjustment_pending":"bp","back_adjustment_unavailable":"none",)"
            R"("canonical":"c","catalog_entry":{"e":3},"hot_pack_reconstruction":"hr","hot_pack_unavailable":"hu",)"
            R"("instrument_kind":"continuous","mapping_observation":{"m":2},"provisional_source_history":"p",)"
            R"("unavailable_periods":{"1m":"g"},"verified_no_trade_dates":[1]})");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"canonical":"c","instrument_kind":"month","unavailable_periods":{},"verified_no_trade_dates":[],"note":1})",
       "ERR unknown field `note`"},
      {R"({"canonical":"c","instrument_kind":"month","verified_no_trade_dates":[]})", "ERR missing field `unavailable_periods`"},
      {R"({"canonical":"c","instrument_kind":"month","unavailable_periods":{}})", "ERR missing field `verified_no_trade_dates`"},
      {R"({"canonical":"c","instrument_kind":"month","unavailable_periods":{"1m":1},"verified_no_trade_dates":[]})",
       "ERR invalid type"},
      {R"({"canonical":"c","canonical":"c","instrument_kind":"month","unavailable_periods":{},"verified_no_trade_dates":[]})",
       "ERR duplicate field `canonical`"},
      {R"(["c","month",null,{},[]])", "ERR invalid length"},
  };
  for (const auto& [text, prefix] : refusals) EXPECT_TRUE(decode_metadata(text).starts_with(prefix)) << text << " -> " << decode_metadata(text);
}

TEST(WebInstrumentMetadata, VerifiedNoTradeDates) {
  struct Row {
    std::string value;
    std::string key;
    std::set<std::int32_t> expected;
  };
  const std::vector<Row> rows = {
      {R"([20250101,"20250102",20250101,20241231])", "1d", {20241231, 20250101}},
      {R"({"*":[20250101],"1d":[20250102],"1m":[20250103]})", "1d", {20250101, 20250102}},
      {R"({"*":[20250101],"1d":[20250102],"1m":[20250103]})", "5m", {20250101}},
      {R"({"*":20250101,"1d":[20250102]})", "1d", {20250102}},
      {"null", "1d", {}},
      {R"("20250101")", "1d", {}},
      {R"([20250101.5,2147483648,-2147483648,1e3])", "1d", {-2147483647 - 1}},
  };
  for (const Row& row : rows) {
    auto doc = JsonDocument::parse(row.value);
    ASSERT_TRUE(doc) << row.value;
    EXPECT_EQ(collect_verified_no_trade_dates(to_json_value(doc->root()), row.key), row.expected) << row.value;
  }
}

}  // namespace
}  // namespace cme
