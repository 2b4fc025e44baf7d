#include "platform/json_document.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_compact.hpp"
#include "platform/json_text.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

using nlohmann::json;

// Every reader of outside text refuses the same depths with the same
// position, and reads a document at the cap as nlohmann does; brackets inside
// strings (escaped quotes included) do not count.
TEST(JsonDocumentTest, NestingDeeperThanTheCapIsRefusedByEveryReader) {
  const std::string brackets_in_string = "\"\\\"[[{\\\\\"";  // "\"[[{\\"
  struct Case {
    std::string name;
    std::string text;
    bool refused;
    std::string error;
  };
  std::vector<Case> cases;
  // The position named is the one just after the bracket that goes past the cap.
  auto error_at = [](bool refused, std::size_t column) {
    return refused ? "recursion limit exceeded at line 1 column " + std::to_string(column) : std::string();
  };
  for (const auto& [depth, refused] : test::kNestingDepths) {
    cases.push_back({"arrays " + std::to_string(depth), test::nested_arrays(depth), refused, error_at(refused, 1002)});
    cases.push_back({"arrays around a string " + std::to_string(depth),
                     test::nested_arrays(depth, brackets_in_string + "," + brackets_in_string), refused,
                     error_at(refused, 1002)});
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "0" + std::string(depth, '}');
    cases.push_back({"objects " + std::to_string(depth), objects, refused, error_at(refused, 5002)});
  }
  // Past the cap only by brackets that sit in strings: a plain document.
  cases.push_back({"brackets in a string", "[\"" + std::string(5000, '[') + "\"]", false, ""});
  // A wrong document past the cap is refused for its depth first.
  cases.push_back({"deep and broken", test::nested_arrays(2000) + "x", true,
                   "recursion limit exceeded at line 1 column 1002"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_nesting_error(c.text), c.error);
    const json discarded_or_not = parse_json_or_discarded(c.text);
    EXPECT_EQ(discarded_or_not.is_discarded(), c.refused);
    json document, text, unique;
    const std::string document_error = parse_json_document(c.text, document);
    const JsonParse text_parse = parse_json_text(c.text, text);
    const JsonParse unique_parse = parse_json_unique_members(c.text, unique);
    if (c.refused) {
      EXPECT_EQ(document_error, c.error);
      EXPECT_EQ(text_parse.error, c.error);
      EXPECT_FALSE(unique_parse.ok);
      EXPECT_EQ(unique_parse.error, c.error);
      continue;
    }
    // Read and written back as before.
    const json reference = json::parse(c.text, nullptr, false);
    ASSERT_FALSE(reference.is_discarded());
    EXPECT_EQ(discarded_or_not, reference);
    EXPECT_EQ(document_error, "");
    EXPECT_EQ(document, reference);
    EXPECT_TRUE(text_parse.ok) << text_parse.error;
    EXPECT_EQ(text, reference);
    EXPECT_TRUE(unique_parse.ok) << unique_parse.error;
    EXPECT_EQ(unique.dump(), reference.dump());
  }
  // Syntax errors within the cap keep the parser's own texts.
  json v;
  EXPECT_TRUE(parse_json_or_discarded("[1,]").is_discarded());
  EXPECT_EQ(parse_json_text("[1,]", v).error,
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected ']'; expected '[', '{', or a literal");
}

// The generic parser ends its input at a NUL byte outside a string: what
// follows was ignored and the text accepted. Every reader refuses any NUL, after
// the value or before it, with a position; the same text without it reads.
TEST(JsonDocumentTest, ANulByteAnywhereIsRefusedByEveryReader) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // parse_json_document's text
  };
  const std::string after = "syntax error while parsing value - unexpected NUL byte after the value; expected end of input";
  const Case cases[] = {
      {"{\"store\":{}}\0junk"s, after + " at line 1 column 13"},
      {"{\"store\":{}}\0"s, after + " at line 1 column 13"},
      {"[1]\n \0 \0"s, after + " at line 2 column 2"},
      {"0\0"s, after + " at line 1 column 2"},
      {"{\"a\":\0}"s, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 6"},
      {"[\"a\0\"]"s, "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>' at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    json value;
    EXPECT_EQ(parse_json_document(c.text, value), c.error);
    EXPECT_TRUE(parse_json_or_discarded(c.text).is_discarded());
    EXPECT_FALSE(parse_json_text(c.text, value).ok);
    EXPECT_FALSE(parse_json_unique_members(c.text, value).ok);
    std::string out = "kept";
    EXPECT_FALSE(compact_json_text(c.text, out));
    EXPECT_EQ(out, "kept");
  }
  // Without the NUL and what follows it, the first text reads.
  json value;
  EXPECT_EQ(parse_json_document("{\"store\":{}}", value), "");
  std::string out;
  EXPECT_TRUE(compact_json_text("{\"store\":{}}", out));
}

// A byte-order mark is not part of a JSON text; the generic parser skips it,
// so every reader refuses it first, also where only white space follows it.
TEST(JsonDocumentTest, ALeadingByteOrderMarkIsRefusedByEveryReader) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string refusal =
      "syntax error while parsing value - unexpected byte-order mark; expected JSON value at line 1 column 1";
  for (const std::string& text : {bom + R"({"store":{}})", bom + "[1]", bom + " 0", bom + bom + "{}"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    json value;
    EXPECT_EQ(parse_json_document(text, value), refusal);
    EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
    EXPECT_EQ(parse_json_text(text, value).error, refusal);
    EXPECT_EQ(parse_json_unique_members(text, value).error, refusal);
    EXPECT_FALSE(json_text_accepted(text));
    std::string out = "kept";
    EXPECT_FALSE(compact_json_text(text, out));
    EXPECT_EQ(out, "kept");
  }
  // The same character inside a string is ordinary text.
  const std::string inside = "[\"" + bom + "\"]";
  json value;
  EXPECT_EQ(parse_json_document(inside, value), "");
  EXPECT_TRUE(json_text_accepted(inside));
  EXPECT_FALSE(json_text_accepted(std::string("{} \0", 4)));
  EXPECT_TRUE(json_text_accepted(" {} "));
}

// A number beyond the range of a double is a refusal with the parser's text,
// the same from both readers, never an exception out of them.
TEST(JsonDocumentTest, NumberOutOfRangeIsRefusedByEveryReader) {
  const std::string cases[] = {"1E99999", R"({"a":1.5,"b":-1e400})", R"([0,{"x":[1e309]}])"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    json generic, unique;
    const JsonParse text_parse = parse_json_text(text, generic);
    const JsonParse unique_parse = parse_json_unique_members(text, unique);
    EXPECT_FALSE(text_parse.ok);
    EXPECT_FALSE(unique_parse.ok);
    EXPECT_NE(text_parse.error.find("[json.exception.out_of_range.406] number overflow parsing"), std::string::npos)
        << text_parse.error;
    EXPECT_EQ(unique_parse.error, text_parse.error);
  }
}

// The watched reading gives the generic parser's value and tells each event
// in text order with its depth; bad text throws as the generic parser does.
TEST(JsonWatched, EventsInTextOrderAndTheGenericValue) {
  struct Case {
    const char* text;
    const char* events;  // o/O object start/end, a/A array start/end, k<name>, v; each with its depth
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"x"})", "o0 ka1 a1 v2 o2 kb3 v3 O2 A1 kc1 v1 O0"},
      {R"([[],{}])", "a0 a1 A1 o1 O1 A0"},
      {R"( 5 )", "v0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string seen;
    nlohmann::json value;
    parse_json_watched(c.text, value, [&](JsonWatchEvent e, std::size_t depth, std::string_view key) {
      static constexpr char kCodes[] = {'o', 'O', 'a', 'A', 'k', 'v'};
      if (!seen.empty()) seen += ' ';
      seen += kCodes[static_cast<int>(e)];
      seen += key;
      seen += std::to_string(depth);
    });
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(value, nlohmann::json::parse(c.text));
  }
  for (const char* bad : {"{\"a\":1} x", "[1,", "1e999"}) {
    nlohmann::json value = "kept";
    EXPECT_THROW(parse_json_watched(bad, value, [](JsonWatchEvent, std::size_t, std::string_view) {}),
                 nlohmann::json::exception)
        << bad;
    EXPECT_EQ(value, "kept");
  }
}

}  // namespace
}  // namespace orv
