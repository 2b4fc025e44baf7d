#include "canonical_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cme {
namespace {

TEST(CanonicalJson, NumbersInBothWriters) {
  struct Case {
    double value;
    const char* canonical;
    const char* generic;
  };
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-0.0, "0", "-0.0"},
      {0.0, "0", "0.0"},
      {1.5, "1.5", "1.5"},
      {100.0, "100", "100.0"},
      {3500.0, "3500", "3500.0"},
      {0.1, "0.1", "0.1"},
      {-2.25, "-2.25", "-2.25"},
      {1e21, "1e+21", "1e21"},
      {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20"},
      {0.000001, "0.000001", "1e-6"},
      {0.00001, "0.00001", "0.00001"},
      {1e-7, "1e-7", "1e-7"},
      {123.456, "123.456", "123.456"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_canonical_number(c.value), c.canonical) << c.generic;
    EXPECT_EQ(write_json_number(c.value), c.generic) << c.canonical;
    EXPECT_EQ(write_canonical_json(JsonValue(c.value)), c.canonical);
    EXPECT_EQ(write_json(JsonValue(c.value)), c.generic);
  }
}

TEST(CanonicalJson, IntegersStringsAndMemberOrder) {
  JsonValue v = JsonValue::object();
  JsonValue& b = v.set("b", JsonValue::object());
  b.set("\xc3\xa9", "\xe2\x82\xac/");
  b.set("a!", true);
  b.set("a", nullptr);
  v.set("a", JsonValue::Array{JsonValue(1.5), JsonValue("x")});
  v.set("B", 1);
  // Capitals before small letters; "a!" before "a" because '!' sorts below the
  // closing quotation mark; non-ASCII names after ASCII ones.
  const std::string canonical = R"({"B":1,"a":[1.5,"x"],"b":{"a!":true,"a":null,"é":"€/"}})";
  EXPECT_EQ(write_canonical_json(v), canonical);
  EXPECT_EQ(sha256_hex(write_canonical_json(v)), "a6b2e687b9c6e8b2632147d2a4a88bee469f62a00a3bd4fe7adf804897ad9005");
  // The generic writer orders by plain name bytes and keeps ".0".
  EXPECT_EQ(write_json(v), R"({"B":1,"a":[1.5,"x"],"b":{"a":null,"a!":true,"é":"€/"}})");

  // Order follows the names as written: "a\u0001" sorts after "a!" because
  // its escape begins with a backslash, while by raw bytes it comes first.
  JsonValue escaped = JsonValue::object();
  escaped.set("a\x01", 1);
  escaped.set("a!", 2);
  escaped.set("a\"", 3);
  escaped.set("a", 4);
  EXPECT_EQ(write_canonical_json(escaped), R"({"a!":2,"a":4,"a\"":3,"a\u0001":1})");
  EXPECT_EQ(write_json(escaped), R"({"a":4,"a\u0001":1,"a!":2,"a\"":3})");

  JsonValue ints = JsonValue::Array{JsonValue(std::uint64_t{18446744073709551615ull}),
                                    JsonValue(std::int64_t{INT64_MIN}), JsonValue(0), JsonValue(-7)};
  EXPECT_EQ(write_canonical_json(ints), "[18446744073709551615,-9223372036854775808,0,-7]");

  JsonValue s("q\"b\\t\tc\x01\x1f\b\f\n\r\x7f");
  EXPECT_EQ(write_canonical_json(s), "\"q\\\"b\\\\t\\tc\\u0001\\u001f\\b\\f\\n\\r\x7f\"");
}

TEST(CanonicalJson, OrderOfBuildingDoesNotMatterButArrayOrderDoes) {
  auto d1 = JsonDocument::parse(R"({"z":{"y":1,"x":[2,1]},"a":0})");
  auto d2 = JsonDocument::parse(R"({"a":0,"z":{"x":[2,1],"y":1}})");
  auto d3 = JsonDocument::parse(R"({"a":0,"z":{"x":[1,2],"y":1}})");
  ASSERT_TRUE(d1 && d2 && d3);
  std::string t1 = write_canonical_json(to_json_value(d1->root()));
  EXPECT_EQ(t1, R"({"a":0,"z":{"x":[2,1],"y":1}})");
  EXPECT_EQ(sha256_hex(t1), sha256_hex(write_canonical_json(to_json_value(d2->root()))));
  EXPECT_NE(sha256_hex(t1), sha256_hex(write_canonical_json(to_json_value(d3->root()))));
}

TEST(CanonicalJson, Sha256Hex) {
  EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_lower_hex_sha256("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(is_lower_hex_sha256("BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(is_lower_hex_sha256("a7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(CanonicalJson, ParsedNumbersKeepTheirKind) {
  auto d = JsonDocument::parse(R"([1, 1.0, -0, -0.0, 1e2, 18446744073709551615])");
  ASSERT_TRUE(d);
  EXPECT_EQ(write_canonical_json(to_json_value(d->root())), "[1,1,0,0,100,18446744073709551615]");
  EXPECT_EQ(write_json(to_json_value(d->root())), "[1,1.0,0,-0.0,100.0,18446744073709551615]");
}

}  // namespace
}  // namespace cme
