#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json_value.hpp"
#include "support/allocation_hooks.hpp"

namespace cme {
namespace {

JsonDocument parse_ok(std::string_view text, JsonSource source = JsonSource::kRequest) {
  auto d = JsonDocument::parse(text, source);
  EXPECT_TRUE(d.has_value()) << text << ": " << (d ? "" : d.error().detail);
  if (!d) std::abort();
  return std::move(*d);
}

std::string parse_error(std::string_view text) {
  auto d = JsonDocument::parse(text);
  if (d) return "<parsed>";
  EXPECT_EQ(d.error().code, kJsonInvalid) << text;
  return d.error().detail;
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    JsonType type;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  const Case cases[] = {
      {"0", JsonType::kUInt, 0, 0, 0},
      {"18446744073709551615", JsonType::kUInt, 18446744073709551615ull, 0, 0},
      {"18446744073709551616", JsonType::kFloat, 0, 0, 18446744073709551616.0},
      {"-1", JsonType::kInt, 0, -1, 0},
      {"-9223372036854775808", JsonType::kInt, 0, INT64_MIN, 0},
      {"-9223372036854775809", JsonType::kFloat, 0, 0, -9223372036854775809.0},
      {"-0", JsonType::kInt, 0, 0, 0},
      {"1.0", JsonType::kFloat, 0, 0, 1.0},
      {"1e3", JsonType::kFloat, 0, 0, 1000.0},
      {"12.5E-1", JsonType::kFloat, 0, 0, 1.25},
      {"1e-400", JsonType::kFloat, 0, 0, 0.0},
      {"-0.0", JsonType::kFloat, 0, 0, -0.0},
  };
  for (const Case& c : cases) {
    auto d = parse_ok(c.text);
    JsonRef v = d.root();
    ASSERT_EQ(v.type(), c.type) << c.text;
    if (c.type == JsonType::kUInt) {
      EXPECT_EQ(v.uint_value(), c.u) << c.text;
    } else if (c.type == JsonType::kInt) {
      EXPECT_EQ(v.int_value(), c.i) << c.text;
    } else {
      EXPECT_EQ(v.float_value(), c.f) << c.text;
      EXPECT_EQ(std::signbit(v.float_value()), std::signbit(c.f)) << c.text;
    }
  }
}

TEST(JsonReader, SyntaxFailuresWithPositions) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"{\n  \"a\": x}", "expected value at line 2 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "<parsed-control>"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const Case& c : cases) {
    if (c.detail == "<parsed-control>") {
      EXPECT_EQ(parse_error(c.text), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
      continue;
    }
    EXPECT_EQ(parse_error(c.text), c.detail) << c.text;
  }
}

// Positions asked in any order, at line starts and line breaks, past the end
// and after the document moved give the line and column of a scan from the
// start.
TEST(JsonReader, PositionsInAnyOrder) {
  const std::string text = "[1,\n  \"a\",\n\n true\n]";  // lines start at 4, 11, 12, 18
  struct Case {
    std::uint32_t offset;
    std::string_view position;
  };
  const std::vector<Case> cases = {
      {1000, "at line 5 column 1"}, {19, "at line 5 column 1"}, {18, "at line 5 column 1"},
      {17, "at line 4 column 6"},   {13, "at line 4 column 2"}, {12, "at line 4 column 1"},
      {11, "at line 3 column 1"},   {10, "at line 2 column 7"}, {6, "at line 2 column 3"},
      {4, "at line 2 column 1"},    {3, "at line 1 column 4"},  {0, "at line 1 column 1"},
  };
  JsonDocument doc = parse_ok(text);
  for (const Case& c : cases) EXPECT_EQ(doc.position(c.offset), c.position) << c.offset;
  const JsonDocument moved = std::move(doc);
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) EXPECT_EQ(moved.position(c->offset), c->position) << c->offset;
  // A refusal names the place of its value.
  const JsonRef second = (*moved.root().elements().begin()).following();
  EXPECT_TRUE(read_u64(second).error().detail.ends_with(" at line 2 column 3")) << read_u64(second).error().detail;
}

TEST(JsonReader, ListMakesRoomOnlyForElementsItRead) {
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  constexpr std::size_t kElements = 200000;
  std::string text = "[0";
  for (std::size_t i = 1; i < kElements; ++i) text += ",0";
  text += "]";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc);
  struct Wide {
    char bytes[512];
  };
  using orv::test::AllocationHooks;
  auto largest_reading = [&](std::size_t good) {
    AllocationHooks::largest_here = 0;
    AllocationHooks::counting_here = true;
    std::size_t seen = 0;
    auto list = read_list(doc->root(), [&](JsonRef e) -> Result<Wide> {
      if (seen++ == good) return std::unexpected(invalid_type(e, "a map"));
      return Wide{};
    });
    AllocationHooks::counting_here = false;
    EXPECT_FALSE(list);
    return AllocationHooks::largest_here;
  };
  // A list refused at its first element holds no room for the rest; one refused
  // later holds room for what it read (growing as it reads).
  EXPECT_LT(largest_reading(0), 1u << 20);
  EXPECT_LT(largest_reading(10000), 4 * 10000 * sizeof(Wide));
}

TEST(JsonReader, DepthIsBounded) {
  std::string ok(kJsonMaxDepth, '[');
  ok += std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(JsonDocument::parse(ok).has_value());
  std::string deep(kJsonMaxDepth + 1, '[');
  deep += std::string(kJsonMaxDepth + 1, ']');
  EXPECT_EQ(parse_error(deep).substr(0, 24), "recursion limit exceeded");
  // Far deeper input fails the same way without recursion.
  std::string very_deep(1 << 20, '[');
  EXPECT_EQ(parse_error(very_deep).substr(0, 24), "recursion limit exceeded");
}

TEST(JsonReader, InputCapIsCheckedBeforeReading) {
  std::string text = "0";
  text.resize(kJsonMaxInput, ' ');
  EXPECT_TRUE(JsonDocument::parse(text).has_value());
  text.push_back(' ');
  auto d = JsonDocument::parse(text);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code, "executor_input_too_large");
}

TEST(JsonReader, CallersCapAndOffsetsPastTheShortForm) {
  // A caller's own cap: past it the text is refused unread.
  auto capped = JsonDocument::parse_owned(std::string(11, ' '), 10, kJsonMaxDepth);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().code, "executor_input_too_large");
  // Values beginning beyond 2^27 bytes keep their true offsets.
  const std::size_t pad = (std::size_t{1} << 27) + 5;
  std::string text(pad, ' ');
  text += R"({"a":[1,"x"],"b":)";
  auto d = JsonDocument::parse_owned(std::string(text) + "2}", std::size_t{1} << 28, kJsonMaxDepth);
  ASSERT_TRUE(d.has_value()) << d.error().detail;
  EXPECT_EQ(d->root().begin_offset(), pad);
  EXPECT_EQ(d->root().find("b")->begin_offset(), text.size());
  auto bad = JsonDocument::parse_owned(text + "x}", std::size_t{1} << 28, kJsonMaxDepth);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail, "expected value at line 1 column " + std::to_string(text.size() + 1));
  auto missing = d->root().find("a")->error("probe");
  EXPECT_EQ(missing.detail, "probe at line 1 column " + std::to_string(pad + 6));
}

TEST(JsonReader, MembersKeepOrderAndRepeatsAndStringsDecode) {
  auto d = parse_ok(R"({"b":1,"a":[true,false,null],"b":"x\u00e9\ud83d\ude00\n\/","":{}})");
  std::vector<std::string> names;
  for (auto m : d.root().members()) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b", ""}));
  EXPECT_EQ(d.root().find("b")->uint_value(), 1u);  // first occurrence
  auto members = d.root().members();
  auto it = members.begin();
  ++it;
  JsonRef arr = (*it).value;
  ASSERT_TRUE(arr.is_array());
  std::vector<JsonType> types;
  for (JsonRef e : arr.elements()) types.push_back(e.type());
  EXPECT_EQ(types, (std::vector<JsonType>{JsonType::kBool, JsonType::kBool, JsonType::kNull}));
  ++it;
  EXPECT_EQ((*it).value.string_value(), "x\xc3\xa9\xf0\x9f\x98\x80\n/");
  ++it;
  EXPECT_TRUE((*it).value.is_object());
  EXPECT_EQ((*it).value.size(), 0u);
  EXPECT_FALSE(d.root().find("zz").has_value());
}

// Value readers: the kind and range rules and their failure texts.
TEST(JsonReader, ValueReaders) {
  using Reader = std::string (*)(JsonRef);
  struct Case {
    const char* text;
    Reader read;
    const char* expected;
  };
  static const Reader i64 = [](JsonRef v) -> std::string {
    auto r = read_i64(v);
    return r ? std::to_string(*r) : "ERR " + r.error().detail;
  };
  static const Reader i32 = [](JsonRef v) -> std::string {
    auto r = read_i32(v);
    return r ? std::to_string(*r) : "ERR " + r.error().detail;
  };
  static const Reader u64 = [](JsonRef v) -> std::string {
    auto r = read_u64(v);
    return r ? std::to_string(*r) : "ERR " + r.error().detail;
  };
  static const Reader u16 = [](JsonRef v) -> std::string {
    auto r = read_u16(v);
    return r ? std::to_string(*r) : "ERR " + r.error().detail;
  };
  static const Reader f64 = [](JsonRef v) -> std::string {
    auto r = read_f64(v);
    return r ? std::to_string(*r) : "ERR " + r.error().detail;
  };
  static const Reader text = [](JsonRef v) -> std::string {
    auto r = read_text(v);
    return r ? *r : "ERR " + r.error().detail;
  };
  static const Reader boolean = [](JsonRef v) -> std::string {
    auto r = read_bool(v);
    return r ? (*r ? "true" : "false") : "ERR " + r.error().detail;
  };
  static const Reader nullable_i64 = [](JsonRef v) -> std::string {
    auto r = read_nullable_i64(v);
    if (!r) return "ERR " + r.error().detail;
    return *r ? std::to_string(**r) : "none";
  };
  const Case cases[] = {
      {"-9223372036854775808", i64, "-9223372036854775808"},
      {"9223372036854775807", i64, "9223372036854775807"},
      {"9223372036854775808", i64, "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {"10.0", i64, "ERR invalid type: floating point `10.0`, expected i64 at line 1 column 1"},
      {"1e3", i64, "ERR invalid type: floating point `1000.0`, expected i64 at line 1 column 1"},
      {"\"5\"", i64, "ERR invalid type: string \"5\", expected i64 at line 1 column 1"},
      {"null", i64, "ERR invalid type: null, expected i64 at line 1 column 1"},
      {"2147483647", i32, "2147483647"},
      {"-2147483648", i32, "-2147483648"},
      {"2147483648", i32, "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
      {"-2147483649", i32, "ERR invalid value: integer `-2147483649`, expected i32 at line 1 column 1"},
      {"18446744073709551615", u64, "18446744073709551615"},
      {"-1", u64, "ERR invalid value: integer `-1`, expected u64 at line 1 column 1"},
      {"1.5", u64, "ERR invalid type: floating point `1.5`, expected u64 at line 1 column 1"},
      {"18446744073709551616", u64, "ERR invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 1"},
      {"65535", u16, "65535"},
      {"65536", u16, "ERR invalid value: integer `65536`, expected u16 at line 1 column 1"},
      {"10", f64, "10.000000"},
      {"-3", f64, "-3.000000"},
      {"true", f64, "ERR invalid type: boolean `true`, expected f64 at line 1 column 1"},
      {"[]", text, "ERR invalid type: sequence, expected a string at line 1 column 1"},
      {"{}", text, "ERR invalid type: map, expected a string at line 1 column 1"},
      {"\"a\\\"b\"", text, "a\"b"},
      {"1", boolean, "ERR invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"false", boolean, "false"},
      {"null", nullable_i64, "none"},
      {"-4", nullable_i64, "-4"},
      {"0.5", nullable_i64, "ERR invalid type: floating point `0.5`, expected i64 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto d = parse_ok(c.text);
    EXPECT_EQ(c.read(d.root()), c.expected) << c.text;
  }
}

TEST(JsonReader, ListsAndMaps) {
  auto d = parse_ok(R"([{"b":1,"a":2,"b":3}, [], null, {"x":-1}])");
  auto elems = d.root().elements();
  auto it = elems.begin();
  auto m = read_map(*it, read_u64);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));  // later value kept
  ++it;
  EXPECT_EQ(read_map(*it, read_u64).error().detail, "invalid type: sequence, expected a map at line 1 column 23");
  auto empty = read_list(*it, read_u64);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ++it;
  EXPECT_EQ(read_list(*it, read_u64).error().detail, "invalid type: null, expected a sequence at line 1 column 27");
  ++it;
  EXPECT_EQ(read_map(*it, read_u64).error().detail, "invalid value: integer `-1`, expected u64 at line 1 column 38");
}

TEST(JsonReader, EnumerationForms) {
  static constexpr std::string_view kWords[] = {"hot_pack", "ordinary", "boundary_no_data", "source_pending"};
  static constexpr std::string_view kTwo[] = {"raw_unadjusted", "back_adjusted"};
  struct Case {
    const char* text;
    bool two;
    const char* expected;
  };
  const Case cases[] = {
      {"\"boundary_no_data\"", false, "2"},
      {"2", false, "2"},
      {"{\"boundary_no_data\":null}", false, "2"},
      {"{\"ordinary\":{}}", false, "1"},
      {"4", false, "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 1"},
      {"\"ORDINARY\"", false,
       "unknown variant `ORDINARY`, expected one of `hot_pack`, `ordinary`, `boundary_no_data`, `source_pending` at line 1 column 1"},
      {"\"x\"", true, "unknown variant `x`, expected `raw_unadjusted` or `back_adjusted` at line 1 column 1"},
      {"2", true, "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 1"},
      {"{\"ordinary\":1}", false, "invalid type: integer `1`, expected unit variant at line 1 column 13"},
      {"{}", false, "invalid value: map, expected map with a single key at line 1 column 1"},
      {"{\"a\":null,\"b\":null}", false, "invalid value: map, expected map with a single key at line 1 column 1"},
      {"[\"ordinary\"]", false, "invalid type: sequence, expected string or map at line 1 column 1"},
      {"-1", false, "invalid type: integer `-1`, expected string or map at line 1 column 1"},
      {"1.0", false, "invalid type: floating point `1.0`, expected string or map at line 1 column 1"},
      {"null", false, "invalid type: null, expected string or map at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto d = parse_ok(c.text);
    auto r = c.two ? read_enum(d.root(), kTwo) : read_enum(d.root(), kWords);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().detail, c.expected) << c.text;
  }
}

// A small record exercising every presence rule and both forms.
struct Probe {
  std::int64_t a = 0;
  std::optional<std::string> b;
  std::uint64_t c = 7;
};
constexpr FieldSpec kProbeFields[] = {
    {"a", Presence::kRequired}, {"b", Presence::kNullable}, {"c", Presence::kDefaulted}};
constexpr FieldAlias kProbeAliases[] = {{"alpha", 0}};

std::string decode_probe(std::string_view text, bool strict, JsonSource source = JsonSource::kRequest) {
  auto d = JsonDocument::parse(text, source);
  if (!d) return "PARSE " + d.error().detail;
  RecordShape shape{"struct Probe", kProbeFields, strict, false, kProbeAliases};
  Probe p;
  auto st = decode_record(d->root(), shape, [&](std::size_t f, JsonRef v) -> Status {
    switch (f) {
      case 0: return assign(p.a, read_i64(v));
      case 1: return assign(p.b, read_nullable_text(v));
      default: return assign(p.c, read_u64(v));
    }
  });
  if (!st) return st.error().detail;
  return std::to_string(p.a) + "|" + (p.b ? *p.b : "-") + "|" + std::to_string(p.c);
}

TEST(JsonReader, RecordDecoding) {
  struct Case {
    const char* text;
    bool strict;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1})", false, "1|-|7"},
      {R"({"c":2,"b":"x","a":-1})", false, "-1|x|2"},
      {R"({"alpha":3})", false, "3|-|7"},
      {R"({"a":1,"alpha":2})", false, "duplicate field `a` at line 1 column 8"},
      {R"({"a":1,"a":1})", false, "duplicate field `a` at line 1 column 8"},
      {R"({"a":1,"z":{"deep":[1,2]},"z":0})", false, "1|-|7"},
      {R"({"a":1,"z":0})", true, "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 8"},
      {R"({"b":null})", false, "missing field `a` at line 1 column 10"},
      {R"({"a":1,"b":5})", false, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"a":1,"b":null,"c":null})", false, "invalid type: null, expected u64 at line 1 column 21"},
      {R"([1,null])", false, "1|-|7"},
      {R"([1,"x",9])", false, "1|x|9"},
      {R"([1])", false, "invalid length 1, expected struct Probe with 3 elements at line 1 column 3"},
      {R"([])", false, "invalid length 0, expected struct Probe with 3 elements at line 1 column 2"},
      {R"([1,null,2,3])", false, "invalid length 4, expected 3 elements in sequence at line 1 column 12"},
      {R"(null)", false, "invalid type: null, expected struct Probe at line 1 column 1"},
      {R"("a")", false, "invalid type: string \"a\", expected struct Probe at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_probe(c.text, c.strict), c.expected) << c.text;
  // A signed document refuses a long array as trailing text.
  EXPECT_EQ(decode_probe("[1,null,2,3]", false, JsonSource::kDocument), "trailing characters at line 1 column 11");
}

TEST(JsonReader, ElementCursor) {
  auto d = JsonDocument::parse(R"(["a",7,-3,null,2.5])");
  ElementCursor c(d->root());
  EXPECT_EQ(read_text_element(c).value(), std::optional<std::string>("a"));
  EXPECT_EQ(read_u64_element(c).value(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(next_integer_element(c).value(), std::optional<std::int64_t>(-3));
  auto absent = next_optional_unsigned_element(c);
  ASSERT_TRUE(absent.has_value() && absent->has_value());
  EXPECT_FALSE(absent->value().has_value());
  EXPECT_EQ(next_integer_element(c).error().detail, "invalid type: floating point `2.5`, expected i64 at line 1 column 16");
  EXPECT_EQ(c.taken(), 5u);
  EXPECT_FALSE(read_text_element(c).value().has_value());  // the array has ended
  auto empty = JsonDocument::parse("[]");
  ElementCursor e(empty->root());
  EXPECT_FALSE(read_nullable_f64_element(e).value().has_value());
}

TEST(JsonReader, Utf8Lossy) {
  const std::uint8_t bytes[] = {'a', 0xff, 'b', 0xc3, 0xa9, 0xe2, 0x82};
  EXPECT_EQ(utf8_lossy(bytes), "a\xEF\xBF\xBD" "b\xc3\xa9\xEF\xBF\xBD");
}

// Text from outside (a path segment, a file name) may not be UTF-8; the
// string writer must still give JSON, with the lossy reading of the bytes.
TEST(JsonReader, StringWriterGivesJsonForBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xFF\"\n", "\"\xEF\xBF\xBD\\\"\\n\""},
      {"a\xC3\xA9\xE2\x82", "\"a\xC3\xA9\xEF\xBF\xBD\""},
      {"\xED\xA0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"中文\x01", "\"中文\\u0001\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::string out = "[";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "[" + c.out);
    parse_ok(out + "]");
  }
}

}  // namespace
}  // namespace cme
