#include "platform/json_pretty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

std::optional<std::string> pretty_of(std::string_view text, std::size_t max_depth = kJsonDocumentMaxDepth) {
  std::string out;
  if (!write_pretty_json_text(text, [&](std::string_view piece) {
        out.append(piece);
        return true;
      }, max_depth)) {
    return std::nullopt;
  }
  return out;
}

// What the generic tree gives: the form this writer must match byte for byte.
std::string tree_pretty(std::string_view text) { return nlohmann::json::parse(text).dump(2); }

TEST(JsonPretty, WritesWhatTheGenericTreeWrites) {
  const char* cases[] = {
      "{}",
      "[]",
      "  {\"a\" : [ ] , \"b\" :{ } }\n\t",
      "0",
      "\"text\"",
      "null",
      "[true,false,null]",
      R"({"b":1,"a":2,"c":{"z":[1,{"y":2,"x":[]}],"a":null}})",
      R"({"dup":1,"a":0,"dup":{"second":true},"b":[],"dup":[3]})",
      R"({"\u0062":1,"a":2,"b\u0000":3,"\n":4,"é":5,"e":6,"\u00e9":7})",
      R"(["\/","\"","\\","\b\f\n\r\t","\u0001\u001f\u007f","\ud83d\ude00","日本","a\u2028b"])",
      R"([-0,0,-1,1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1.0,1e2,1E-2,-0.0,0.1,123456789012345678901234567890,1.7976931348623157e308,5e-324,2.5E+3])",
      R"([1234567890123456789,-123456789012345678,12345678901234567890,-1234567890123456789])",
      R"({"":{"":[""]}})",
      R"([[[[[]]]],[[{}]],{"k":[{}]}])",
  };
  for (const char* text : cases) {
    auto got = pretty_of(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, tree_pretty(text)) << text;
  }
}

// Random documents of every kind of value, with repeated and escaped names
// and odd spacing: the same bytes as the generic tree.
TEST(JsonPretty, RandomDocumentsMatchTheGenericTree) {
  std::mt19937 rng(20261219);
  const std::vector<std::string> names = {"a", "b", "ab", "B", "\\u0061", "\\u00e9", "é", "", "z\\n", "a"};
  const std::vector<std::string> scalars = {"0", "-0", "7", "-12", "3.25", "1e3", "-2E-2", "1e21",
                                            "99999999999999999999", "true", "false", "null", "\"s\"",
                                            "\"q\\\"\\\\\\u00e9\\u0000\"", "\"日本\""};
  const std::vector<std::string> blanks = {"", " ", "\n", "\t ", "\r\n"};
  auto pick = [&](const auto& v) -> const std::string& { return v[rng() % v.size()]; };
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    const unsigned kind = depth > 5 ? 2 : rng() % 3;
    if (kind == 2) return pick(scalars);
    const bool object = kind == 0;
    std::string out = object ? "{" : "[";
    const unsigned n = rng() % 5;
    for (unsigned i = 0; i < n; ++i) {
      if (i) out += pick(blanks) + ",";
      out += pick(blanks);
      if (object) out += "\"" + pick(names) + "\"" + pick(blanks) + ":" + pick(blanks);
      out += make(depth + 1);
    }
    return out + pick(blanks) + (object ? "}" : "]");
  };
  for (int i = 0; i < 400; ++i) {
    const std::string text = make(0);
    auto got = pretty_of(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, tree_pretty(text)) << text;
  }
}

TEST(JsonPretty, RefusesWhatIsNotOneValueWithinTheDepth) {
  struct Case {
    std::string text;
    std::size_t max_depth;
  };
  const Case cases[] = {
      {"", 10},
      {"{", 10},
      {"{\"a\":1,}", 10},
      {"[1] [2]", 10},
      {std::string("{\"a\":1}\0junk", 12), 10},
      // A byte-order mark is not part of a JSON text (the generic parser skips one).
      {"\xEF\xBB\xBF" "525", 10},
      {"\xEF\xBB\xBF{\"a\":1}", 10},
      {"{\"a\":\"\xff\"}", 10},
      {"[1e400]", 10},
      {"[[[1]]]", 2},
      {"{\"a\":{\"b\":{}}}", 2},
  };
  for (const Case& c : cases) EXPECT_FALSE(pretty_of(c.text, c.max_depth)) << c.text;
  EXPECT_TRUE(pretty_of("[[1]]", 2));
}

// The text goes out in pieces as it is made, and a sink that stops ends the
// writing there: a deep document whose pretty form is hundreds of times its
// size is never held whole.
TEST(JsonPretty, StreamsInPiecesAndStopsWhenTheSinkDoes) {
  std::string deep;
  for (int i = 0; i < 900; ++i) deep += "[";
  for (int i = 0; i < 2000; ++i) deep += i ? ",1" : "1";
  for (int i = 0; i < 900; ++i) deep += "]";
  std::size_t pieces = 0, total = 0, largest = 0;
  ASSERT_TRUE(write_pretty_json_text(deep, [&](std::string_view piece) {
    ++pieces;
    total += piece.size();
    largest = std::max(largest, piece.size());
    return true;
  }));
  EXPECT_EQ(total, tree_pretty(deep).size());
  EXPECT_GT(total, 500 * deep.size());
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_GT(pieces, total / (64 * 1024));

  std::size_t seen = 0;
  int calls = 0;
  EXPECT_FALSE(write_pretty_json_text(deep, [&](std::string_view piece) {
    seen += piece.size();
    return ++calls < 3;
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_LE(seen, 3u * 64 * 1024);
}

}  // namespace
}  // namespace orv
