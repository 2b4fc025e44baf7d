#include "backend/history/history_capabilities_decode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/capabilities_answer_generator.hpp"
#include "support/deep_json.hpp"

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
  const std::string deep_array = test::nested_arrays(2000);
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
  expect_same_as_generic(R"({"deep":)" + test::nested_arrays(20) + "}");
  // A byte-order mark before the answer or a NUL after it: not one JSON text.
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"s\":\"ok\"}"), std::string("{\"s\":\"ok\"}\0x", 12)}) {
    expect_same_as_generic(text);
    EXPECT_FALSE(decode_source_capabilities_generic(text).has_value()) << text;
  }
}

// The first `"native_history_bars":[` of the text is read before the rest;
// where that text is not the member of `detail` (inside a string, in another
// object, a key with an escaped quote, a list that is not plain), the answer
// still decodes as the generic path reads it.
TEST(CapabilitiesDecode, AgreesWithTheGenericPathWhereTheListKeyStandsElsewhere) {
  const char* texts[] = {
      R"({"note":"\"native_history_bars\":[{\"t\":9}]","detail":{"native_history_bars":[{"t":1}]}})",
      R"({"note":"a\"native_history_bars":[{"t":9}],"detail":{"native_history_bars":[{"t":1}]}})",
      R"({"pytdx":{"native_history_bars":[{"t":9}]},"detail":{"native_history_bars":[{"t":1}]}})",
      R"({"native_history_bars":[{"t":9}],"detail":{"native_history_bars":[{"t":1}]}})",
      R"({"detail":{"x":{"native_history_bars":[{"t":9}]},"native_history_bars":[{"t":1}]}})",
      R"({"detail":{"a\"native_history_bars":[{"t":9}],"native_history_bars":[{"t":1}]}})",
      R"({"detail":{"latest_day_bars":[{"t":9,"x":"\"native_history_bars\":[]"}],"native_history_bars":[{"t":1}]}})",
      R"({"detail":{"native_history_bars":[{"t":1,"x":[2]}],"latest_day_bars":[{"t":3}]}})",
      R"({"detail":{"native_history_bars":[{"t":1}],"native_history_bars":[{"t":2}]}})",
      R"({"detail":{"native_history_bars":[{"t":1}]},"detail":{"native_history_bars":[{"t":2}]}})",
      R"({"detail":{"native_history_bars" : [ {"t":1} , {"t":2} ] ,"s":1}})",
      R"({"detail":{"native_history_bars":[{"t":1},{"t":2,"o":1,"h":1,"l":1,"c":1,"v":0}]}})",
      R"({"detail":{"native_history_bars":[]}})", R"({"detail":{"native_history_bars":[{"t":1}]})",
      R"({"detail":{"native_history_bars":[{"t":1}]}} x)", R"({"detail":{"native_history_bars":[{"t":1}})",
      R"({"detail":{"native_history_bars":[{"t":1}],}})", R"(["native_history_bars":[{"t":1}]])",
      R"({"detail":{"native_history_bars":[{"t":1}]},"bad":"\x"})", "{\"detail\":{\"native_history_bars\":[{\"t\":1}]},\"u\":\"\xff\"}",
  };
  for (const char* text : texts) expect_same_as_generic(text);
}

// Bar lists in the plain form are read by a scanner of their own; these texts
// sit on its edges (taken, or handed back to the on-demand reader).
TEST(CapabilitiesDecode, PlainBarListsAgreeWithTheGenericPath) {
  const char* lists[] = {
      "[]", "[ ]", "[{}]", "[ { } ]", "[{},{}]", " [ {\"t\" : 1 , \"o\" : 2 } ] ",
      "[\n{\"t\":1,\r\n\"c\":2}\t]",
      // Values nobody reads, checked all the same.
      R"([{"t":1,"x":"text","y":true,"z":false,"w":null,"":1,"tt":2}])",
      R"([{"t":1,"o":"10.5","h":true,"l":null}])",
      // Forms the scanner hands back: nesting, escapes, other bytes, non-objects.
      R"([{"t":1,"x":[1,2]}])", R"([{"t":1,"x":{"y":1}}])", R"([{"\u0074":1}])", R"([{"t":1,"x":"a\"b"}])",
      "[{\"t\":1,\"x\":\"\xc3\xa9\"}]", R"([1,{"t":2}])", R"([null])", R"([[{"t":1}]])",
      // Numbers at every edge of the short paths.
      R"([{"t":1,"o":0,"h":-0,"l":0.0,"c":-0.0,"v":0.000123,"a":-0.5}])",
      R"([{"t":1,"o":1E+2,"h":1e-2,"l":1e22,"c":1e23,"v":1.5e-22,"a":3e-23}])",
      R"([{"t":1,"o":123456789012345,"h":1234567890123456,"l":12345678901234567,"c":123456789012345678}])",
      R"([{"t":1,"o":1234567890123456789,"h":12345678901234567890,"l":123456789012345678901}])",
      R"([{"t":1,"o":0.123456789012345,"h":0.1234567890123456,"l":1234567.89012345,"c":12345678.9012345678}])",
      R"([{"t":1,"o":9007199254740993.0,"h":2.2250738585072014e-308,"l":4.9e-324,"c":1.7976931348623157e308}])",
      R"([{"t":999999999999999999},{"t":1000000000000000000},{"t":-999999999999999999},{"t":9223372036854775807}])",
      R"([{"t":-9223372036854775808},{"t":9223372036854775808},{"t":1.0},{"t":1e0},{"t":"1"},{"t":null}])",
      R"([{"t":1,"o":10.34,"h":10.3400000000000001,"l":0.1,"c":0.30000000000000004}])",
      // Broken numbers and lists.
      R"([{"t":01}])", R"([{"t":1.}])", R"([{"t":.5}])", R"([{"t":-}])", R"([{"t":1e}])", R"([{"t":1e+}])",
      R"([{"t":+1}])", R"([{"t":1,}])", R"([{"t":1},])", R"([{"t":1}{"t":2}])", R"([{"t" 1}])", R"([{t:1}])",
      R"([{"t":1,"o":tru}])", R"([{"t":1,"o":nulll}])", R"([{"t":1,"o":1e400}])", R"([{"t":1,"o":-1e400}])",
  };
  for (const char* list : lists) {
    expect_same_as_generic(std::string(R"({"detail":{"native_history_bars":)") + list + R"(,"latest_day_bars":)" +
                           list + R"(},"s":"ok"})");
    if (HasFailure()) break;
  }
}

// Rows of random number texts (digits, signs, fractions, exponents, lengths
// up to 25) in the plain form: the scanner's numbers are the generic ones.
TEST(CapabilitiesDecode, PlainRowsOfRandomNumbersAgreeWithTheGenericPath) {
  std::mt19937_64 random(7);
  auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + random() % 10));
    return out;
  };
  auto number = [&] {
    std::string out = random() % 4 == 0 ? "-" : "";
    const int whole = static_cast<int>(random() % 21);
    out += whole == 0 ? "0" : std::to_string(1 + random() % 9) + digits(whole - 1);
    if (random() % 2) out += "." + digits(1 + static_cast<int>(random() % 20));
    if (random() % 5 == 0) out += std::string(random() % 2 ? "e" : "E") + (random() % 2 ? "-" : "+") +
                                  std::to_string(random() % 330);
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string list = "[";
    for (int row = 0; row < 8; ++row) {
      if (row) list += ",";
      list += "{\"t\":" + number();
      for (const char* name : {"o", "h", "l", "c", "v", "a"}) list += std::string(",\"") + name + "\":" + number();
      list += "}";
    }
    list += "]";
    expect_same_as_generic(R"({"detail":{"native_history_bars":)" + list + "}}");
    if (HasFailure()) break;
  }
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

// A long list takes about the room its rows need, whether its rows keep their
// length, grow longer than the first ones or grow shorter; a list that doubled
// past a short estimate held up to twice the room (20 MiB for 100,000 rows).
TEST(CapabilitiesDecode, LongListsTakeAboutTheRoomTheirRowsNeed) {
  const auto row = [](int64_t i, bool wide) {
    json r = {{"t", 1700000000 + i * 60}, {"o", 10.5}, {"c", 10.25}};
    if (wide) r.update({{"h", 10.123456789}, {"l", 9.987654321}, {"v", 123456789.0}, {"a", 1234567890.125}});
    return r;
  };
  struct Case {
    const char* name;
    bool (*wide)(int64_t i);
  };
  const Case cases[] = {{"alike", [](int64_t) { return true; }},
                        {"growing", [](int64_t i) { return i >= 500; }},
                        {"shrinking", [](int64_t i) { return i < 500; }},
                        {"mixed", [](int64_t i) { return i % 3 == 0; }}};
  constexpr int64_t kRows = 20000;
  for (const Case& c : cases) {
    json rows = json::array();
    for (int64_t i = 0; i < kRows; ++i) rows.push_back(row(i, c.wide(i)));
    std::string text = json{{"s", "ok"}, {"detail", {{"native_history_bars", rows}}}}.dump();
    auto decoded = decode_source_capabilities(text);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    const auto& bars = decoded->native_history_bars;
    ASSERT_EQ(bars.size(), static_cast<size_t>(kRows)) << c.name;
    EXPECT_LE(bars.capacity(), bars.size() + bars.size() / 8 + 64) << c.name;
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

  // A text that already has the room is decoded where it lies.
  text.reserve(text.size() + kSourceCapabilitiesPadding);
  const char* place = text.data();
  decoded = decode_source_capabilities(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(text.data(), place);
  EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace orv::history
