/*
 * Checks the one-pass compact writer against the longer route of parsing a value, editing it and
 * dumping it. parsed_then_dumped gives the expected bytes and compacted the actual ones, each as
 * an optional that is empty on refusal, so one comparison covers success and failure alike. Tables
 * hold chosen edge cases, while RandomJsonText builds documents from small sets of names, numbers
 * and string pieces. The size bound is held against the writer's real output, with an event tap
 * spotting the documents that repeat a name.
 */
#include "platform/json_compact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

using nlohmann::json;
using Added = std::pair<std::string_view, std::string_view>;

// The reference: the text parsed into a value, edited there, written by the
// generic writer.
std::optional<std::string> parsed_then_dumped(std::string_view text, const JsonTopLevelEdit& edit = {}) {
  json value;
  if (!parse_json_document(text, value).empty()) return std::nullopt;
  if (!edit.keep.empty() || !edit.drop.empty() || !edit.add.empty()) {
    if (!value.is_object()) return std::nullopt;
    // The order keep, drop, add matters: a name both dropped and added ends with the added value.
    // The writer gets the same result by appending its additions last and exempting them from the
    // drop list.
    if (!edit.keep.empty()) {
      json kept = json::object();
      for (auto& [k, v] : value.items()) {
        if (std::find(edit.keep.begin(), edit.keep.end(), k) != edit.keep.end()) kept[k] = v;
      }
      value = std::move(kept);
    }
    for (std::string_view name : edit.drop) value.erase(std::string(name));
    for (const auto& [name, text] : edit.add) value[std::string(name)] = json::parse(text);
  }
  std::string out;
  if (!dump_json_document(value, out).empty()) return std::nullopt;
  return out;
}

std::optional<std::string> compacted(std::string_view text, const JsonTopLevelEdit& edit = {},
                                     std::size_t depth = kJsonDocumentMaxDepth) {
  // Starting from a non-empty string tests both outcomes: success must append after these five
  // bytes, and refusal must restore exactly them.
  std::string out = "kept:";
  if (!compact_json_text(text, out, edit, depth)) {
    EXPECT_EQ(out, "kept:") << "a refusal must leave the output as it was";
    return std::nullopt;
  }
  return out.substr(5);
}

TEST(JsonCompactTest, SameBytesAsTheParsedValueTable) {
  const char* cases[] = {
      "{}", "[]", "null", "true", "0", "-0", "\"\"", " { } ",
      R"({"b":1,"a":2})",                               // reordered
      R"({"a":1,"a":{"z":1,"y":2},"b":[3,{"d":4,"c":5}]})",  // repeated member: the last, reordered inside
      R"({"k":1,"k":2,"k":3})",
      R"({"a":1.50,"b":1E2,"c":-0.0,"d":1e-7,"e":123456789012345678901234,"f":-99999999999999999999})",
      R"({"u":18446744073709551615,"i":-9223372036854775808,"x":1.7976931348623157e308,"y":5e-324})",
      R"({"s":"tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00 \u0001 \u001f \u007f"})",
      "{\"raw\":\"\xE4\xB8\xAD\xE6\x96\x87 \x7F\"}",
      R"({"\u0062":1,"a":2,"\n":3,"":4})",            // names compared after decoding
      "{\"\xC3\xA9\":1,\"z\":2,\"\xE4\xB8\xAD\":3}",  // byte order above ASCII
      " [ 1 , [ ] , { \"b\" : null , \"a\" : false } , \"x\" ]\n\t",
      R"([[[[{"b":[{"d":1,"c":2}],"a":0}]]]])",
  };
  for (const char* text : cases) {
    auto want = parsed_then_dumped(text);
    // Without this, a case refused by both paths would compare two empty optionals and pass.
    ASSERT_TRUE(want) << text;
    EXPECT_EQ(compacted(text), want) << text;
  }
}

TEST(JsonCompactTest, RefusalsTable) {
  // Each text is paired with its depth limit. Most fail in the parser: cut short, a trailing
  // comma, text after the value, a lone surrogate, a byte that is not UTF-8, a number beyond
  // double, a comment. The two with limit 2 are well formed and fail on their third level alone.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 10}, {"{", 10}, {"{\"a\":1,}", 10}, {"[1] x", 10}, {"{\"a\":\"\\ud800\"}", 10},
      {"\"\xFF\"", 10}, {"1e400", 10}, {"[[[]]]", 2}, {"{\"a\":{\"b\":{}}}", 2}, {"// c\n{}", 10},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(compacted(text, {}, depth), std::nullopt) << text;
  // The depth limit is the last level allowed, as the parsed path counts it.
  EXPECT_EQ(compacted("[[[]]]", {}, 3), "[[[]]]");
  // Unordered nesting that would move far more than its size goes to the parsed path.
  std::string deep;
  // Each level adds 12 bytes, so the text has 24001 and the budget is 4 * 24001 + 1048576 =
  // 1144580. Every object is out of order and moves all it contains, which would sum to about 24
  // million bytes. The depth limit of 5000 keeps nesting from being the cause of the refusal.
  for (int i = 0; i < 2000; ++i) deep += R"({"b":1,"a":)";
  deep += "0";
  for (int i = 0; i < 2000; ++i) deep += "}";
  EXPECT_EQ(compacted(deep, {}, 5000), std::nullopt);
}

// The tap sees the events of the text as read, before the edit, and can stop
// the pass.
TEST(JsonCompactTest, TapSeesTheEventsAsRead) {
  struct Log final : JsonEventTap {
    std::string events;
    std::size_t stop_after = SIZE_MAX;
    // Counts down before comparing, so stop_after = 1 refuses the very first event; the default of
    // SIZE_MAX is never used up here.
    bool note(const std::string& e) {
      events += e + ' ';
      return --stop_after > 0;
    }
    bool null() override { return note("null"); }
    bool boolean(bool v) override { return note(v ? "true" : "false"); }
    bool number_integer(std::int64_t v) override { return note("i" + std::to_string(v)); }
    bool number_unsigned(std::uint64_t v) override { return note("u" + std::to_string(v)); }
    bool number_float(double v) override { return note("f" + std::to_string(v)); }
    // Replacing the string shows that the writer is done with it: "taken" must not turn up in the
    // output.
    bool string(std::string& v) override { return note("s" + std::exchange(v, "taken")); }
    bool start_object() override { return note("{"); }
    bool key(std::string& name) override { return note("k" + std::exchange(name, "taken")); }
    bool end_object() override { return note("}"); }
    bool start_array() override { return note("["); }
    bool end_array() override { return note("]"); }
  };
  static constexpr std::string_view kDrop[] = {"d"};
  // "a" is absent from the text and sorts first, so it must lead the output yet never appear among
  // the events, while the dropped "d" appears among the events only.
  static constexpr std::pair<std::string_view, std::string_view> kAdd[] = {{"a", "0"}};
  const JsonTopLevelEdit edit{{}, kDrop, kAdd};
  const std::string text = R"({"z":[-1,2,0.5,"x"],"d":null,"b":{"y":true}})";
  Log log;
  std::string out;
  ASSERT_TRUE(compact_json_text(text, out, edit, kJsonDocumentMaxDepth, &log));
  EXPECT_EQ(out, R"({"a":0,"b":{"y":true},"z":[-1,2,0.5,"x"]})");
  EXPECT_EQ(log.events, "{ kz [ i-1 u2 f0.500000 sx ] kd null kb { ky true } } ");
  // The full run has 16 events. These stops hit the opening brace, the number 2 inside the array
  // and the end of the inner object, so the output is cut back from different depths.
  for (std::size_t stop : {1, 5, 15}) {
    Log refusing;
    refusing.stop_after = stop;
    std::string kept = "kept";
    EXPECT_FALSE(compact_json_text(text, kept, edit, kJsonDocumentMaxDepth, &refusing)) << stop;
    EXPECT_EQ(kept, "kept") << stop;
  }
}

TEST(JsonCompactTest, TopLevelEditsTable) {
  // The edits hold spans over these arrays, so the arrays have to stay alive as long as the cases
  // do.
  const std::string_view keep_store[] = {"store"};
  const std::string_view drop_revisions[] = {"expected_revision", "revision"};
  // The value is JSON text, quotes included, because the writer copies it as it stands.
  const Added add_revision[] = {{"revision", R"("r2")"}};
  const Added add_stamps[] = {{"updated_at", "17"}, {"version", "1"}};
  struct Case {
    const char* text;
    JsonTopLevelEdit edit;
  };
  // The first case loses "extra" and its own "updated_at" to the keep list, then gains both
  // stamps: {"store":{"a":2,"b":1},"updated_at":17,"version":1}. In the fourth, "revision" is
  // dropped as "old" and comes back as "r2", sorted between "envelope" and "schema_version".
  // Others leave nothing of the original, so the commas must come out right with additions alone.
  const Case cases[] = {
      {R"({"store":{"b":1,"a":2},"extra":1,"updated_at":5})", {keep_store, {}, add_stamps}},
      {R"({"store":1,"store":{"x":[]}})", {keep_store, {}, add_stamps}},
      {R"({"extra":1})", {keep_store, {}, add_stamps}},
      {R"({"schema_version":1,"expected_revision":"r1","envelope":{"z":1,"a":2},"revision":"old"})",
       {{}, drop_revisions, add_revision}},
      {R"({"expected_revision":null})", {{}, drop_revisions, add_revision}},
      {R"({})", {{}, drop_revisions, add_revision}},
  };
  for (const auto& c : cases) {
    auto want = parsed_then_dumped(c.text, c.edit);
    ASSERT_TRUE(want) << c.text;
    EXPECT_EQ(compacted(c.text, c.edit), want) << c.text;
  }
  // An edit needs an object at the top.
  EXPECT_EQ(compacted("[1]", {{}, drop_revisions, {}}), std::nullopt);
  EXPECT_EQ(compacted("\"s\"", {{}, {}, add_revision}), std::nullopt);
}

// Random documents with out-of-order and repeated members, white space, escapes
// and every number form, against the parsed path.
class RandomJsonText {
 public:
  // Seeds are constants in the tests, so a failing document comes back when the same build runs
  // again.
  explicit RandomJsonText(unsigned seed) : rng_(seed) {}

  std::string value(int depth) {
    // Past depth 4 only the first six cases can be picked, none of which recurses. That ends the
    // recursion and limits nesting to six levels: five filled containers and an empty one.
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return number();
      case 3: case 4: return string();
      case 5: return pick(2) ? "[]" : "{}";
      case 6: {
        std::string out = "[" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          out += (i ? "," : "") + space() + name() + space() + ":" + space() + value(depth + 1) + space();
        }
        return out + "}";
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string space() {
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return kSpace[pick(7)];
  }
  std::string name() {
    static const char* kNames[] = {"\"a\"", "\"b\"", "\"ab\"", "\"B\"", "\"\"", "\"\\u0061\"", "\"a\\n\"",
                                   "\"\xC3\xA9\"", "\"z\"", "\"revision\""};
    return kNames[pick(10)];
  }
  std::string number() {
    // Includes values just outside the integer ranges: 18446744073709551616 is one above the
    // largest unsigned 64-bit number and -9223372036854775809 one below the smallest signed one,
    // so both are read as floats.
    static const char* kNumbers[] = {"0", "-0", "7", "-12", "3.0", "1.50", "-2.5e3", "1E-9", "6.02e+23",
                                     "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                                     "0.1", "100000000000000000000.0", "1e15", "1e16", "0.0001", "0.00001"};
    return kNumbers[pick(18)];
  }
  std::string string() {
    // Each piece is a complete character or escape, the surrogate pair included, so any sequence
    // of them is a valid string.
    static const char* kPieces[] = {"x", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b", "\\f", "\\r",
                                    "\\u0000", "\\u001F", "\\u00e9", "\\uD83D\\uDE00", "\xE4\xB8\xAD", "\x7F"};
    std::string out = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += kPieces[pick(16)];
    return out + "\"";
  }

  std::mt19937 rng_;
};

// The bound never passes what the writer writes, and meets it for compact
// text with plain strings and numbers, as a page's JSON.stringify writes it.
TEST(JsonCompactTest, SizeBoundBeforeReading) {
  struct Case {
    std::string text;
    // When false, only the upper limit is tested; the two sizes may still be equal, as in the case
    // that differs from its compact form by blanks alone.
    bool exact;
  };
  const Case cases[] = {
      {R"({"b":[1,-2,0.5,true,null,"x"],"a":{"c":"\u4e2d"}})", false},
      {R"({"b":[1,true,null,"x"],"a":{"c":"中文"}})", true},
      {" { \"a\" : [ 1 , 2 ] }\n", false},
      {R"(["\u0041","\n","\/","\ud83d\ude00","\u0001"])", false},
      {R"([1e2,100000000000000000000,1.50,-0.0,1E-7])", false},
      {R"([[[[{"z":{"y":1},"x":[]}]]]])", true},
      {"\"\"", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t bound = compact_json_size_at_least(c.text);
    auto out = compacted(c.text);
    // Only the empty text gets here: it is no JSON value, so the writer refuses it, while the
    // bound is still a number, 0.
    if (!out) {
      EXPECT_EQ(bound, 0u);
      continue;
    }
    EXPECT_LE(bound, out->size());
    if (c.exact) EXPECT_EQ(bound, out->size());
  }
  // Whether an object anywhere in the text names a member twice.
  struct Repeats final : JsonEventTap {
    // One set of names per open object, innermost last, so the same name in a parent and its child
    // is no repeat.
    std::vector<std::set<std::string>> open;
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(std::int64_t) override { return true; }
    bool number_unsigned(std::uint64_t) override { return true; }
    bool number_float(double) override { return true; }
    bool string(std::string&) override { return true; }
    bool start_object() override {
      open.emplace_back();
      return true;
    }
    bool key(std::string& name) override {
      // insert reports false in `second` when the name is already there. Once a repeat is found no
      // more names are stored, as the answer is settled.
      found = found || !open.back().insert(name).second;
      return true;
    }
    bool end_object() override {
      open.pop_back();
      return true;
    }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
  };
  RandomJsonText gen(20240612);
  int checked = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = gen.value(0);
    Repeats repeats;
    std::string out;
    ASSERT_TRUE(compact_json_text(text, out, {}, kJsonDocumentMaxDepth, &repeats)) << text;
    // For {"a":1,"a":2} the bound is 13 but the writer gives {"a":2}, 7 bytes, so the comparison
    // would fail by design.
    if (repeats.found) continue;  // the writer keeps the last of them only
    ++checked;
    ASSERT_LE(compact_json_size_at_least(text), out.size()) << text;
  }
  // Guards against a generator change that makes nearly every document repeat a name and leaves
  // the loop checking little.
  EXPECT_GT(checked, 300);
}

TEST(JsonCompactTest, RandomDocumentsMatchTheParsedPath) {
  RandomJsonText gen(20240611);
  const std::string_view drop[] = {"revision", "b"};
  // The added object is already compact with its names in order. The reference parses and dumps it
  // again while the writer copies it, so any other form would make the two differ.
  const Added add[] = {{"revision", "\"new\""}, {"ab", "[1,{\"a\":1,\"b\":2}]"}};
  int edited = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = gen.value(0);
    auto want = parsed_then_dumped(text);
    ASSERT_TRUE(want) << text;
    ASSERT_EQ(compacted(text), want) << text;
    // The generator puts no blank before a value, so the first byte tells whether the top is an
    // object, which an edit requires.
    if (text.front() == '{') {
      ++edited;
      const JsonTopLevelEdit edit{{}, drop, add};
      ASSERT_EQ(compacted(text, edit), parsed_then_dumped(text, edit)) << text;
    }
  }
  EXPECT_GT(edited, 300);
}

}  // namespace
}  // namespace orv
