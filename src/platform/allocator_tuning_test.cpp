#include "platform/allocator_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orv {
namespace {

// The advice must stay inside the range it is given and change no byte, at any
// alignment and size, including ranges smaller than one huge page.
TEST(AdviseHugePages, RangesOfAnyAlignmentKeepTheirBytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t offset;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 0}, {1, 4096}, {0, 2 * kMiB - 1}, {3, 2 * kMiB}, {4095, 5 * kMiB + 17}, {0, 9 * kMiB}, {2 * kMiB - 1, 4 * kMiB + 1},
  };
  std::string buffer(16 * kMiB, '\0');
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>((i * 131) >> 3);
  const std::string before = buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    advise_huge_pages(buffer.data() + c.offset, c.size);
    ASSERT_EQ(buffer, before);
  }
  // A range at the very top of the address space must not wrap around.
  advise_huge_pages(reinterpret_cast<void*>(UINTPTR_MAX - 4096), 8 * kMiB);
}

}  // namespace
}  // namespace orv
