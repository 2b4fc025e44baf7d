#include "backend/history/history_capabilities_decode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/capabilities_answer_generator.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// The fast decode and the generic path agree: both fail, or both give the
// same members and bitwise the same rows.
void expect_same_as_generic(std::string text) {
  auto reference = decode_source_capabilities_generic(text);
  auto decoded = decode_source_capabilities(text);
  ASSERT_EQ(decoded.has_value(), reference.has_value()) << text;
  if (!decoded) {
    EXPECT_EQ(decoded.error(), reference.error()) << text;
    return;
  }
  EXPECT_TRUE(same_answer(*decoded, *reference)) << text;
}

TEST(CapabilitiesDecode, ReadsRowsLikeTheGenericReader) {
  std::string text = R"({"s":"ok","pytdx":{"instrument_type":"FUTURES"},"detail":{
      "native_history_bars":[
        {"t":1700000060,"o":10.5,"h":11,"l":10,"c":10.75,"v":1200,"a":12900.5},
        {"t":1700000120,"o":null,"h":"11","c":10},
        {"t":1700000180.0,"o":1},
        {"o":1},
        7,
        {"t":1700000240,"t":1700000300,"o":1,"o":null,"v":5},
        {"t":1700000360,"o":10,"h":10,"l":10,"c":10,"v":0,"a":0.5}],
      "latest_day_bars":{"t":1},
      "qfq_events":[{"ex_ts":1,"ratio":1.5}]}})";
  auto decoded = decode_source_capabilities(text);
  ASSERT_TRUE(decoded.has_value());
  const auto& rows = decoded->native_history_bars;
  ASSERT_EQ(rows.size(), 3u);  // a float t, a missing t and a non-object drop; the flat last row too
  EXPECT_EQ(rows[0], (NativeBarRow{1700000060, 10.5, 11.0, 10.0, 10.75, 1200.0, 12900.5}));
  EXPECT_EQ(rows[1], (NativeBarRow{1700000120, std::nullopt, std::nullopt, std::nullopt, 10.0, std::nullopt, std::nullopt}));
  // Repeated names keep their last value.
  EXPECT_EQ(rows[2].t, 1700000300);
  EXPECT_FALSE(rows[2].o.has_value());
  EXPECT_EQ(rows[2].v, 5.0);
  EXPECT_TRUE(decoded->latest_day_bars.empty());
  // The lists are taken out; every other member stays for its reader.
  EXPECT_EQ(decoded->members["detail"], (json{{"qfq_events", json::array({{{"ex_ts", 1}, {"ratio", 1.5}}})}}));
  EXPECT_EQ(decoded->members["pytdx"]["instrument_type"], "FUTURES");
  expect_same_as_generic(text);
}

TEST(CapabilitiesDecode, AgreesWithTheGenericPathOnEdgeTexts) {
  const std::string deep_array = std::string(2000, '[') + std::string(2000, ']');
  const char* cases[] = {
      // Not objects: read by the generic path.
      "[]", "null", "12", "\"text\"",
      // Repeated members, the later whole value wins.
      R"({"detail":{"native_history_bars":[{"t":1,"v":2}]},"detail":{"x":1}})",
      R"({"detail":{"native_history_bars":[{"t":1,"v":2}],"native_history_bars":7}})",
      R"({"detail":{"native_history_bars":"x","native_history_bars":[{"t":5}]}})",
      R"({"detail":7,"s":"ok"})",
      // Null versus absent, integers past 64 bits, exponents, many digits.
      R"({"detail":{"native_history_bars":[{"t":1,"o":null},{"t":2}]}})",
      R"({"detail":{"native_history_bars":[{"t":9223372036854775807,"o":9007199254740993},{"t":9223372036854775808}]}})",
      R"({"detail":{"native_history_bars":[{"t":-9223372036854775808,"o":18446744073709551615}]}})",
      R"({"detail":{"native_history_bars":[{"t":1,"o":123456789012345678901234567890,"h":1e308,"l":2.5e-3}]}})",
      R"({"detail":{"native_history_bars":[{"t":1,"o":1e400}]}})",
      R"({"detail":{"native_history_bars":[{"t":1,"o":1e-400,"h":5e-324,"c":-0.0}]}})",
      R"({"detail":{"native_history_bars":[{"t":1e3},{"t":-0},{"t":1700000000.0}]}})",
      R"({"n":0.1234567890123456789,"m":-9223372036854775809,"k":17000000001234567})",
      // Escapes and bad text in members nobody reads.
      R"({"note":"\u00e9\ud83d\ude00\n","detail":{"native_history_bars":[{"t":1,"\u0074":2}]}})",
      "{\"note\":\"\xff\",\"detail\":{}}", "{\"note\":\"\xed\xa0\x80\"}", "{\"note\":\"\\ud800\"}",
      "{\"note\":\"tab\there\"}", R"({"note":"\x"})",
      // Broken texts and trailing content.
      R"({"s":"ok")", R"({"s":"ok"} x)", R"({"s":"ok"} {})", R"({"s":"ok"}   )", R"({"s" "ok"})", R"({"s":01})",
      R"({"s":1.})", R"({"s":tru})", R"({"s":nul})", R"({"a":[1,2,]})", R"({"a":1,})", "",
  };
  for (const char* text : cases) expect_same_as_generic(text);
  expect_same_as_generic(R"({"deep":)" + deep_array + R"(,"detail":{"native_history_bars":[{"t":1}]}})");
  expect_same_as_generic(R"({"deep":)" + std::string(20, '[') + std::string(20, ']') + "}");
}

TEST(CapabilitiesDecode, AgreesWithTheGenericPathOnGeneratedAnswers) {
  std::mt19937_64 random(20261217);
  std::string bytes(256, '\0');
  for (int round = 0; round < 3000; ++round) {
    for (char& b : bytes) b = static_cast<char>(random());
    test::CapabilitiesAnswerGenerator generator(bytes);
    expect_same_as_generic(generator.answer());
    if (HasFailure()) break;
  }
}

TEST(CapabilitiesDecode, GrowsTheBufferForPaddingWithoutChangingTheText) {
  std::string text = R"({"detail":{"native_history_bars":[{"t":1,"c":2}]}})";
  text.shrink_to_fit();
  const std::string before = text;
  auto decoded = decode_source_capabilities(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(text, before);
  EXPECT_EQ(decoded->native_history_bars.size(), 1u);
}

}  // namespace
}  // namespace orv::history
