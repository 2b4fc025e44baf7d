/*
 * Checks both normalisations with tables of input and expected output; each member list goes
 * through both JSON readers and must give the same codes.
 */
#include "backend/market_data/block_source.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/market_data/market_data_cache.hpp"
#include "json_reader.hpp"

namespace orv::market {
namespace {

TEST(BlockSourceTest, NormalizeBlockSource) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{" SW ", "sw"}, {"Ths", "ths"}, {"custom", "custom"}, {"", "tdx"}, {"tdx", "tdx"}, {"gn", "tdx"},
               {"s w", "tdx"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_block_source(c.in), c.out) << c.in;
}

TEST(BlockSourceTest, NormalizeSymbolList) {
  // In the first row "SH600000" repeats "sh600000" once upper-cased, and "" and null leave no
  // code, so eight elements give five.
  struct Case {
    const char* members;
    std::vector<std::string> codes;
  } cases[] = {
      {R"(["sh600000"," 600000 ","SH600000",600001,"a-b c","",null,"sz.000001:x"])",
       {"SH600000", "600000", "600001", "ABC", "SZ.000001:X"}},
      {R"({"a":1})", {}},
      {R"("600000")", {}},
      {R"([true,1.5])", {"TRUE", "1.5"}},
  };
  for (const auto& c : cases) {
    auto value = nlohmann::json::parse(c.members);
    EXPECT_EQ(normalize_symbol_list(&value), c.codes) << c.members;
    auto doc = market::parse_json_document(c.members);
    ASSERT_TRUE(doc);
    // The reference reads from the document, so doc has to stay alive while root is used.
    cme::JsonRef root = (*doc)->root();
    EXPECT_EQ(normalize_symbol_list(&root), c.codes) << c.members;
  }
  // The cast picks the overload, as a bare nullptr would fit both pointer types.
  EXPECT_TRUE(normalize_symbol_list(static_cast<const nlohmann::json*>(nullptr)).empty());
}

}  // namespace
}  // namespace orv::market
