#include "platform/utf8.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <random>
#include <string>

namespace orv {
namespace {

// Texts of ASCII runs of every length around the 16-byte blocks, with
// well-formed and ill-formed sequences at every offset, cut anywhere: the
// check agrees with simdjson's validator, an implementation of its own.
TEST(Utf8Test, AgreesWithAnIndependentValidator) {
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
    ASSERT_EQ(is_valid_utf8(cut), simdjson::validate_utf8(cut.data(), cut.size())) << ::testing::PrintToString(std::string(cut));
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'v')));
  EXPECT_FALSE(is_valid_utf8(std::string(31, 'v') + "\x80"));
  EXPECT_FALSE(is_valid_utf8(std::string(32, 'v') + "\xe4\xb8"));
}

}  // namespace
}  // namespace orv
