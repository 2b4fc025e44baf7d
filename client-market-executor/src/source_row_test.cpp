#include "source_row.hpp"

#include <gtest/gtest.h>

namespace cme {
namespace {

// Decodes `text` with `read` and shows the record through `write`, or the
// failure text.
template <class Read, class Write>
std::string decode_source_row(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text);
  if (!d) return "PARSE " + d.error().detail;
  auto r = read(d->root());
  if (!r) return "ERR " + r.error().detail;
  return write(*r);
}

std::string rows_text(const std::vector<SourceRow>& rows) {
  JsonValue a = JsonValue::array();
  for (const auto& r : rows) a.push_back(write_source_row(r));
  return write_json(a);
}

TEST(SourceRow, ObjectAndArrayForms) {
  const std::string row =
      R"({"close":4.0,"high":2.0,"low":3.0,"open":1.0,"open_interest":7,"t":100,"trading_date":20240105,"volume":6})";
  struct Case {
    const char* text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"t":100,"open":1,"high":2,"low":3,"close":4,"volume":6,"open_interest":7,"trading_date":20240105,"symbol":"x"})",
       row},
      {R"([100,1,2,3,4,6,7,20240105])", row},
      {R"({"t":100,"open":1,"high":2,"low":3,"close":4,"volume":10.0,"open_interest":7,"trading_date":20240105})",
       "ERR invalid type: floating point `10.0`, expected i64 at line 1 column 55"},
      {R"({"t":100,"open":1,"high":2,"low":3,"close":4,"volume":6,"open_interest":7,"trading_date":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 90"},
      {R"([100,1,2,3,4,6,7])", "ERR invalid length 7, expected struct SourceRow with 8 elements at line 1 column 17"},
      {R"([100,1,2,3,4,6,7,20240105,1])", "ERR invalid length 9, expected 8 elements in sequence at line 1 column 28"},
      {R"({"t":100,"open":1,"high":2,"low":3,"close":4,"volume":6,"trading_date":20240105})",
       "ERR missing field `open_interest` at line 1 column 80"},
      {R"({"open":1,"high":2,"low":3,"close":4,"open_interest":7,"trading_date":20240105})",
       "ERR missing field `t` at line 1 column 79"},
      {R"({"t":100,"t":100,"open":1})", "ERR duplicate field `t` at line 1 column 10"},
      {R"("row")", "ERR invalid type: string \"row\", expected struct SourceRow at line 1 column 1"},
      {R"({"t":"100","open":1})", "ERR invalid type: string \"100\", expected i64 at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_source_row(c.text, read_source_row, [](const SourceRow& r) { return write_json(write_source_row(r)); }),
              c.expected)
        << c.text;
  }
}

TEST(SourceRow, Lists) {
  EXPECT_EQ(decode_source_row("[]", read_source_rows, rows_text), "[]");
  EXPECT_EQ(decode_source_row("null", read_source_rows, rows_text), "ERR invalid type: null, expected a sequence at line 1 column 1");
  EXPECT_EQ(decode_source_row("[[1,1,1,1,1,1,1,20240101],{\"t\":1}]", read_source_rows, rows_text),
            "ERR missing field `open` at line 1 column 33");
}

TEST(SourceRow, BackAdjustmentRecords) {
  auto show = [](const BackAdjustmentRequest& r) {
    return write_json(write_back_adjustment_plan(r.plan)) + " " + r.expected_authority_sha256 + " " + rows_text(r.rows);
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"operation":"back_adjustment","plan":[20240101,"aa",[{"effective_trading_date":20240201,"offset":-2.5}]],"expected_authority_sha256":"aa","rows":[],"note":1})",
       R"({"authority_sha256":"aa","coverage_from_trading_date":20240101,"offsets":[{"effective_trading_date":20240201,"offset":-2.5}]} aa [])"},
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":[[2,1]]},"expected_authority_sha256":"b","rows":[]})",
       R"({"authority_sha256":"a","coverage_from_trading_date":1,"offsets":[{"effective_trading_date":2,"offset":1.0}]} b [])"},
      // Members the plan and its offsets do not declare are skipped, whatever their value.
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":[{"effective_trading_date":2,"offset":1,"note":0}]},"expected_authority_sha256":"b","rows":[]})",
       R"({"authority_sha256":"a","coverage_from_trading_date":1,"offsets":[{"effective_trading_date":2,"offset":1.0}]} b [])"},
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":[],"x":{"y":[1]}},"expected_authority_sha256":"b","rows":[]})",
       R"({"authority_sha256":"a","coverage_from_trading_date":1,"offsets":[]} b [])"},
      {R"({"plan":{"x":null,"offsets":[{"why":"roll","offset":-1.5,"effective_trading_date":3}],"authority_sha256":"a","coverage_from_trading_date":1},"expected_authority_sha256":"b","rows":[]})",
       R"({"authority_sha256":"a","coverage_from_trading_date":1,"offsets":[{"effective_trading_date":3,"offset":-1.5}]} b [])"},
      // Declared members still count: repeated or missing ones are refused.
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":[{"effective_trading_date":2,"offset":1,"offset":2}]},"expected_authority_sha256":"b","rows":[]})",
       "ERR duplicate field `offset` at line 1 column 114"},
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":[{"offset":1,"note":0}]},"expected_authority_sha256":"b","rows":[]})",
       "ERR missing field `effective_trading_date` at line 1 column 95"},
      {R"({"plan":{"coverage_from_trading_date":1,"authority_sha256":"a","offsets":{}},"expected_authority_sha256":"b","rows":[]})",
       "ERR invalid type: map, expected a sequence at line 1 column 74"},
      {R"({"plan":[1,"a",[]],"rows":[]})", "ERR missing field `expected_authority_sha256` at line 1 column 29"},
      {R"(["x",1,[]])", "ERR invalid type: string \"x\", expected struct BackAdjustmentPlan at line 1 column 2"},
      {R"([[1,"a",[]],"b"])",
       "ERR invalid length 2, expected struct variant Request::BackAdjustment with 3 elements at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_source_row(c.text, [](JsonRef v) { return read_back_adjustment_request(v); }, show), c.expected) << c.text;
}

TEST(SourceRow, RequestArrayAfterTheOperationName) {
  auto d = JsonDocument::parse(R"(["back_adjustment",[1,"a",[]],"b",[]])");
  auto r = read_back_adjustment_request(d->root(), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expected_authority_sha256, "b");
  auto short_array = JsonDocument::parse(R"(["back_adjustment",[1,"a",[]],"b"])");
  EXPECT_EQ(read_back_adjustment_request(short_array->root(), 1).error().detail,
            "invalid length 2, expected struct variant Request::BackAdjustment with 3 elements at line 1 column 34");
  auto long_array = JsonDocument::parse(R"(["back_adjustment",[1,"a",[]],"b",[],0])");
  EXPECT_EQ(read_back_adjustment_request(long_array->root(), 1).error().detail,
            "invalid length 4, expected 3 elements in sequence at line 1 column 39");
  auto empty = JsonDocument::parse(R"([])");
  EXPECT_EQ(read_back_adjustment_request(empty->root(), 1).error().detail.substr(0, 16), "invalid length 0");
}

TEST(SourceRow, NameMatches) {
  EXPECT_EQ(match_source_row_field("open_interest"), 6);
  EXPECT_EQ(match_source_row_field("Open"), -1);
  const std::uint8_t td[] = {'t', 'r', 'a', 'd', 'i', 'n', 'g', '_', 'd', 'a', 't', 'e'};
  EXPECT_EQ(match_source_row_field_bytes(td), 7);
  EXPECT_EQ(match_back_adjustment_field("rows"), 2);
  EXPECT_EQ(match_back_adjustment_field("operation"), -1);
  const std::uint8_t bad[] = {'n', 0xff};
  EXPECT_EQ(match_back_adjustment_offset_field_bytes(bad), -1);
  const std::uint8_t offset[] = {'o', 'f', 'f', 's', 'e', 't'};
  EXPECT_EQ(match_back_adjustment_offset_field_bytes(offset), 1);
  const std::uint8_t offsets[] = {'o', 'f', 'f', 's', 'e', 't', 's'};
  EXPECT_EQ(match_back_adjustment_plan_field_bytes(offsets), 2);
  EXPECT_EQ(match_back_adjustment_plan_field_bytes(offset), -1);
}

}  // namespace
}  // namespace cme
