// An object read one level deep agrees with the generic parser on every
// member it takes, at any depth of the rest; lone surrogate escapes become
// U+FFFD and nothing else changes.
#include "platform/json_members.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

using nlohmann::json;

// Reads each text twice, once whole with the generic parser and once member by member, and expects
// equal objects.
TEST(JsonMembers, MembersAgreeWithTheGenericParser) {
  // This is far past kJsonDocumentMaxDepth, so the value can only be stepped over by the loop in
  // value_end, not parsed.
  const std::string deep = test::nested_arrays(100000);
  const std::string texts[] = {
      R"({})",
      " { } ",
      R"({"a":1,"b":"x","c":null,"d":true,"e":-1.5e3})",
      R"({"s":"a \"quoted\" }]{[ text","o":{"x":[1,{"y":"}"}]},"t":[]})",
      R"({"a":1,"a":[2],"b":{"a":3}})",  // a repeated name: readers take the last
      " {\n \"k\" :\t[ 1 , 2 ] ,\"\\u0041\":{ } }\r\n",
      R"({"n":"\\","e":"\\\"","u":"\u00e9\ud83d\ude00"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto members = json_object_members(text);
    ASSERT_TRUE(members);
    json generic;
    ASSERT_TRUE(parse_json_text(text, generic).ok);
    json read = json::object();
    for (const JsonMemberText& m : *members) {
      json value;
      ASSERT_TRUE(parse_json_text(m.value, value).ok) << m.value;
      // front() and back() below need a value that is not empty, so this has to stop the test.
      ASSERT_FALSE(m.value.empty());
      EXPECT_EQ(std::string_view(" \t\r\n").find(m.value.front()), std::string_view::npos) << "no blank around";
      EXPECT_EQ(std::string_view(" \t\r\n").find(m.value.back()), std::string_view::npos) << "no blank around";
      // Assignment overwrites, so for {"a":1,"a":[2]} the entry ends as [2], the same member the
      // generic parser keeps.
      read[m.name] = value;
    }
    EXPECT_EQ(read, generic);
  }
  // Deep values are skipped, not read: the members around them still come out.
  const std::string around = R"({"n":"s","args":)" + deep + R"(,"cmd":"c"})";
  const auto members = json_object_members(around);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[1].name, "args");
  // The whole value comes back as written, with every bracket in place.
  EXPECT_EQ((*members)[1].value, deep);
  // The quotes are still there because a value is raw JSON text; only names are decoded.
  EXPECT_EQ((*members)[2].value, R"("c")");
}

// The texts fail at different steps of the scan. In {"a":[1} the brace closes the array's count,
// so the value is "[1}" and the text then ends before the object does. In {"a":1}} the object is
// complete, but the second brace is left over.
TEST(JsonMembers, TextsThatAreNoDelimitedObjectGiveNothing) {
  const char* texts[] = {
      "",          "[1]",         "\"s\"",          "1",           "{",
      R"({"a")",   R"({"a":})",   R"({"a":1,})",    R"({"a":1 "b":2})", R"({a:1})",
      R"({1:2})",  R"({"a":1}x)", R"({"a":[1})",    R"({"a":"x)",  R"({"a":1}})",
      R"({"\ud800x":1})",  // a name the generic parser refuses
  };
  for (const char* text : texts) EXPECT_FALSE(json_object_members(text)) << text;
}

// Each case gives the text after the rewrite and the number of escapes replaced, so a pair counted
// as lone or an escape skipped by mistake shows up in one or the other.
TEST(JsonMembers, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    const char* what;
    std::string text, rewritten;
    std::size_t count;
  };
  // The cases cover what may stand next to a surrogate: nothing, its partner, another high one, or
  // the end of the text, where looking for a second escape must stay within bounds. The rest must
  // come back unchanged, apart from the member name, which is rewritten like any other string.
  const Case cases[] = {
      {"a lone high one", R"(["a\ud83d"])", R"(["a\ufffd"])", 1},
      {"a lone low one, upper case", R"(["\uDC00x"])", R"(["\ufffdx"])", 1},
      {"a pair stays", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])", 0},
      {"a high one, then a pair", R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])", 1},
      {"two high ones", R"(["\ud800\ud800"])", R"(["\ufffd\ufffd"])", 2},
      {"a low one, then a high one", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", 2},
      {"a high one at the end of the text", R"("\ud800)", R"("\ufffd)", 1},
      {"an escaped backslash is no escape", R"(["\\ud800"])", R"(["\\ud800"])", 0},
      {"outside a string nothing changes", R"({"a":1} \ud800)", R"({"a":1} \ud800)", 0},
      {"in a name", R"({"\udfff":"\u0041"})", R"({"\ufffd":"\u0041"})", 1},
      {"a short escape is left", R"(["\ud8"])", R"(["\ud8"])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rewrite works in place, so it is given a copy of the constant case.
    std::string text = c.text;
    EXPECT_EQ(json_replace_lone_surrogates(text), c.count);
    EXPECT_EQ(text, c.rewritten);
  }
  // One lone high and one lone low surrogate, in a direct member and inside an array. After the
  // rewrite the generic parser has to accept the text.
  std::string cut = R"({"t":"a\ud83d","u":["\udc00"]})";
  ASSERT_EQ(json_replace_lone_surrogates(cut), 2u);
  json value;
  ASSERT_TRUE(parse_json_text(cut, value).ok);
  // Both replacements decode to the three UTF-8 bytes of U+FFFD, and the "a" before the first one
  // is kept.
  EXPECT_EQ(value, json({{"t", "a\xEF\xBF\xBD"}, {"u", {"\xEF\xBF\xBD"}}}));
}

}  // namespace
}  // namespace orv
