#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace orv {
namespace {

// The check one byte at a time, as it was before ASCII runs were passed in
// blocks: the reference for the fast one.
bool reference_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<std::uint8_t>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Texts of ASCII runs of every length around the 16-byte blocks, with
// well-formed and ill-formed sequences at every offset, cut anywhere: the
// fast check agrees with the byte-at-a-time one.
TEST(Utf8Test, AgreesWithTheByteAtATimeCheck) {
  const char* parts[] = {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",  // well-formed
                         "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xff", "\xe4\xb8"};
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
      text.append(rng() % 40, 'a');
      text += parts[rng() % (round % 2 ? 4 : std::size(parts))];
    }
    text.append(rng() % 40, 'z');
    const std::size_t from = text.empty() ? 0 : rng() % text.size();
    const std::string_view cut = std::string_view(text).substr(from);
    ASSERT_EQ(is_valid_utf8(cut), reference_valid_utf8(cut)) << ::testing::PrintToString(std::string(cut));
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'v')));
  EXPECT_FALSE(is_valid_utf8(std::string(31, 'v') + "\x80"));
  EXPECT_FALSE(is_valid_utf8(std::string(32, 'v') + "\xe4\xb8"));
}

}  // namespace
}  // namespace orv
