#include "utf8_sequence.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cme {
namespace {

TEST(Utf8Sequence, LengthsAndRefusals) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"\xC3\xA9", 2},          {"\xE4\xB8\xAD", 3},      {"\xF0\x9F\x98\x80", 4}, {"\xEF\xBF\xBF", 3},
      {"\xF4\x8F\xBF\xBF", 4},  {"\xC0\xAF", 0},          {"\xC1\xBF", 0},         {"\xE0\x9F\xBF", 0},
      {"\xED\xA0\x80", 0},      {"\xF0\x8F\xBF\xBF", 0},  {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},              {"\xE4\xB8", 0},          {"\xC3\x28", 0},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(utf8_sequence_length(p, c.bytes.size()), c.length) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace cme
