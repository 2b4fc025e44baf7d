#include "platform/text_encoding.hpp"

#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orv::text {
namespace {

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

struct Case {
  std::vector<std::uint8_t> bytes;
  std::u32string_view text;
  bool malformed;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = decode_gbk(std::span<const std::uint8_t>(c.bytes));
    std::string hex;
    for (auto b : c.bytes) hex += std::to_string(b) + " ";
    EXPECT_EQ(got.utf8, utf8_of(c.text)) << hex;
    EXPECT_EQ(got.malformed, c.malformed) << hex;
  }
}

TEST(TextEncoding, Gb18030SingleAndTwoByte) {
  run({
      {{0x73}, U"s", false},
      {{0x80}, U"\u20AC", false},
      {{0xFF}, U"\uFFFD", true},
      {{0x81}, U"\uFFFD", true},
      {{0x81, 0x28}, U"\uFFFD(", true},
      {{0x81, 0x40}, U"\u4E02", false},
      {{0x81, 0x7E}, U"\u4E8A", false},
      {{0x81, 0x7F}, U"\uFFFD\u007F", true},
      {{0x81, 0x80}, U"\u4E90", false},
      {{0x81, 0xFE}, U"\u4FA2", false},
      {{0x81, 0xFF}, U"\uFFFD", true},
      {{0xFE, 0x40}, U"\uFA0C", false},
      {{0xFE, 0xFE}, U"\uE4C5", false},
      {{0xFE, 0x7F}, U"\uFFFD\u007F", true},
      {{0xC6, 0xBD, 0xB0, 0xB2, 0xD2, 0xF8, 0xD0, 0xD0}, U"平安银行", false},
      {{0xA3, 0xA0}, U"\u3000", false},  // the web's mapping, not the private-use one
      {{0xA8, 0xBC}, U"\u1E3F", false},
      {{0xA1, 0xA1}, U"\u3000", false},
      {{0xA1, 0xAA, 0xA8, 0x44, 0xA1, 0xA4, 0xA2, 0xE3}, U"\u2014\u2015\u00B7\u20AC", false},
      {{0xFE, 0x51, 0xAA, 0xA1}, U"\uE816\uE000", false},  // private-use mappings stay
      // Sequences that GB18030-2022 moved out of the private-use area.
      {{0xA6, 0xD9, 0xA6, 0xDA, 0xA6, 0xDB, 0xA6, 0xF3}, U"\uFE10\uFE12\uFE11\uFE19", false},
      {{0xFE, 0x59, 0xFE, 0xA0}, U"\u9FB4\u9FBB", false},
  });
}

TEST(TextEncoding, Gb18030FourByteAndErrors) {
  run({
      {{0x81, 0x30}, U"\uFFFD", true},
      {{0x81, 0x30, 0xFE}, U"\uFFFD", true},
      {{0x81, 0x30, 0xFF}, U"\uFFFD0\uFFFD", true},
      {{0x81, 0x30, 0xFE, 0x29}, U"\uFFFD0\uFFFD)", true},
      {{0xFE, 0x39, 0xFE, 0x39}, U"\uFFFD", true},
      {{0x81, 0x30, 0x81, 0x30}, U"\u0080", false},
      {{0x81, 0x35, 0xF4, 0x36}, U"\u1E3E", false},
      {{0x81, 0x35, 0xF4, 0x37}, U"\uE7C7", false},  // the one pointer outside its range
      {{0x81, 0x35, 0xF4, 0x38}, U"\u1E40", false},
      {{0x82, 0x35, 0x90, 0x37}, U"\u9FB4", false},  // four-byte form still decodes
      {{0x84, 0x31, 0x82, 0x36}, U"\uFE10", false},
      {{0x84, 0x31, 0xA4, 0x37}, U"\uFFFD", false},  // the real U+FFFD, not an error
      {{0x84, 0x31, 0xA4, 0x39}, U"\uFFFF", false},
      {{0x84, 0x31, 0xA5, 0x30}, U"\uFFFD", true},
      {{0x8F, 0x39, 0xFE, 0x39}, U"\uFFFD", true},
      {{0x90, 0x30, 0x81, 0x30}, U"\U00010000", false},
      {{0x95, 0x32, 0x82, 0x36}, U"\U00020000", false},
      {{0xE3, 0x32, 0x9A, 0x35}, U"\U0010FFFF", false},
      {{0xE3, 0x32, 0x9A, 0x36}, U"\uFFFD", true},
  });
}

TEST(TextEncoding, ByteOrderMarkSwitchesTheDecoder) {
  // Without sniffing, FE FF is a lead byte and a byte outside every range.
  std::vector<std::uint8_t> fe_ff{0xFE, 0xFF};
  EXPECT_EQ(decode_gb18030_no_bom(fe_ff).utf8, "\xEF\xBF\xBD");
  run({
      {{0xEF, 0xBB, 0xBF, 0xE5, 0xB9, 0xB3}, U"平", false},
      {{0xEF, 0xBB, 0xBF, 0xC6, 0x41}, U"\uFFFDA", true},  // GBK bytes under a UTF-8 BOM
      {{0xEF, 0xBB, 0xBF, 0xE0, 0x80}, U"\uFFFD\uFFFD", true},
      {{0xEF, 0xBB, 0xBF, 0xF0, 0x90, 0x80}, U"\uFFFD", true},
      {{0xFE, 0xFF, 0x5E, 0x73, 0x00, 0x41}, U"平A", false},
      {{0xFF, 0xFE, 0x73, 0x5E, 0x41, 0x00}, U"平A", false},
      {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, U"\U0001F600", false},
      {{0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}, U"\uFFFDA", true},
      {{0xFF, 0xFE, 0x41}, U"\uFFFD", true},
      {{0xFE, 0xFF}, U"", false},
      {{0xEF, 0xBB}, U"\u9518", false},  // no whole BOM: an ordinary two-byte character
  });
}

TEST(TextEncoding, FirstInvalidUtf8) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> at;
  } cases[] = {
      {"plain", std::nullopt}, {"平安", std::nullopt}, {"a\xC0\x80", 1}, {"ab\xED\xA0\x80", 2},
      {"\xF4\x90\x80\x80", 0}, {"\xE5\xB9", 0}, {"\xF0\x9F\x98\x80", std::nullopt}, {"x\xFF", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.at) << c.text;
}

// The one replacement rule: each maximal ill-formed subsequence becomes one
// U+FFFD (a truncated sequence is one, a byte that can start nothing is one).
// The JSON writer's replacing mode, which the log writer uses, gives the same
// text, so a log line and a decoded file name agree.
TEST(TextEncoding, Utf8LossyReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, text;
  } rows[] = {
      {"plain \xE5\xB9\xB3", "plain \xE5\xB9\xB3"},
      {"a\xE2\x82", "a" + r},
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xFF\xFE", r + r},
      {"\x80\xBF", r + r},
      {"a\xC3", "a" + r},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8_lossy(row.bytes), row.text) << row.bytes;
    EXPECT_EQ(nlohmann::json(row.bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              nlohmann::json(row.text).dump())
        << row.bytes;
  }
}

}  // namespace
}  // namespace orv::text
