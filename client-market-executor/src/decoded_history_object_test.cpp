#include "decoded_history_object.hpp"

#include <gtest/gtest.h>

namespace cme {
namespace {

std::string decode_objects(std::string_view text) {
  auto d = JsonDocument::parse(text);
  if (!d) return "PARSE " + d.error().detail;
  auto r = read_decoded_history_object(d->root());
  if (!r) return "ERR " + r.error().detail;
  JsonValue a = JsonValue::array();
  for (const auto& o : *r) a.push_back(write_decoded_history_object(o));
  return write_json(a);
}

constexpr const char* kRow = R"("t":60,"open":1,"high":2,"low":0.5,"close":12,"volume":3,"open_interest":4,"trading_date":20240105)";
constexpr const char* kRowWritten =
    R"({"close":12.0,"high":2.0,"low":0.5,"open":1.0,"open_interest":4,"period":%s,"t":60,"trading_date":20240105,"volume":3})";

std::string written(const char* period) {
  std::string s = kRowWritten;
  return s.replace(s.find("%s"), 2, period);
}
std::string one(std::string_view row_members) {
  return R"([{"key":"k","bytes":5,"sha256":"s","rows":[{)" + std::string(row_members) + "}]}]";
}
std::string one_written(const std::string& row) { return R"([{"bytes":5,"key":"k","rows":[)" + row + R"(],"sha256":"s"}])"; }

TEST(DecodedHistoryObject, RowsAndObjects) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string row = kRow;
  const std::vector<Case> cases = {
      {one(row), one_written(written("null"))},
      {one(row + R"(,"period":null)"), one_written(written("null"))},
      {one(R"("period":"1",)" + row + R"(,"extra":{"nested":[1,{"t":"x"}]})"), one_written(written("\"1\""))},
      {one(row + R"(,"period":"1","period":"5")"), "ERR duplicate field `period`"},
      {one(row + R"(,"close":1)"), "ERR duplicate field `close`"},
      {one(R"("t":"bad","period":5)"), "ERR invalid type: integer `5`, expected a string"},
      {one(std::string(kRow).replace(row.find("\"volume\":3"), 10, "\"volume\":12.5")),
       "ERR invalid type: floating point `12.5`, expected i64"},
      {one(std::string(kRow).replace(row.find("20240105"), 8, "\"20240105\"")),
       "ERR invalid type: string \"20240105\", expected i32"},
      {one(R"("open":1)"), "ERR missing field `t`"},
      {R"([{"key":"k","bytes":5,"sha256":"s","rows":[[60,1,2,0.5,12,3,4,20240105]]}])",
       "ERR invalid type: sequence, expected struct DecodedHistoryRow"},
      {R"([["k",5,"s",[]]])", R"([{"bytes":5,"key":"k","rows":[],"sha256":"s"}])"},
      {R"([["k",5,"s"]])", "ERR invalid length 3, expected struct DecodedHistoryObject with 4 elements"},
      {R"([{"key":"k","bytes":5,"sha256":"s"}])", "ERR missing field `rows`"},
      {R"([{"key":"k","bytes":-5,"sha256":"s","rows":[]}])", "ERR invalid value: integer `-5`, expected u64"},
      {"[]", "[]"},
      {"{}", "ERR invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string got = decode_objects(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  EXPECT_EQ(match_decoded_history_object_field("rows"), 3);
  EXPECT_EQ(match_decoded_history_object_field("period"), -1);
}

}  // namespace
}  // namespace cme
