/*
 * Pins the key reader against a table of spellings, hints and rejected inputs, and checks the
 * conversion of JSON cells to text that can feed it.
 */
#include "backend/history/history_exchange_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orv::history {
namespace {

// 000001 shows the order of precedence: SZ from its digits alone, SH with the hint "SH", but SZ
// again when written "SZ000001" with that same hint. The hint "XX" is ignored. Codes starting with
// 1, 5 or 7 have no exchange and give no key.
TEST(AshareExchangeCodeKey, WrittenFormsAndHints) {
  struct Case {
    const char* symbol;
    std::optional<std::string> hint;
    std::optional<std::string> key;
  } cases[] = {
      {"600000", {}, "SH:600000"},    {"SH600000", {}, "SH:600000"}, {" sh600000 ", {}, "SH:600000"},
      {"600000.SH", {}, "SH:600000"}, {"SH:600000", {}, "SH:600000"}, {"SSE.600000", {}, "SH:600000"},
      {"000001", {}, "SZ:000001"},    {"000001", "SH", "SH:000001"},  {"SZ000001", "SH", "SZ:000001"},
      {"000001", "XX", "SZ:000001"},  {"430047", {}, "BJ:430047"},    {"920001", {}, "BJ:920001"},
      {"830799", {}, "BJ:830799"},    {"900901", {}, "SH:900901"},    {"100001", {}, std::nullopt},
      {"500001", {}, std::nullopt},   {"700001", {}, std::nullopt},   {"12345", {}, std::nullopt},
      {"SH", {}, std::nullopt},       {"SH.1600000", {}, "SH:600000"}, {"SH.", {}, std::nullopt},
      {".SZ", {}, std::nullopt},      {"", {}, std::nullopt},          {"bse:830799", "SH", "BJ:830799"},
  };
  for (const Case& c : cases) EXPECT_EQ(ashare_exchange_code_key(c.symbol, c.hint), c.key) << c.symbol;
}

TEST(AshareExchangeCodeKey, JsonCellText) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {{"600000", "600000"}, {"\"SH\"", "SH"}, {"true", "true"}, {"null", ""}, {"[1]", ""}, {"1.5", "1.5"}};
  for (const Case& c : cases) EXPECT_EQ(json_value_text(nlohmann::json::parse(c.json)), c.text) << c.json;
  // Joins both functions: a code stored as a JSON number still yields a key once it is turned into
  // text.
  EXPECT_EQ(ashare_exchange_code_key(json_value_text(nlohmann::json::parse("600000")), std::nullopt), "SH:600000");
}

}  // namespace
}  // namespace orv::history
