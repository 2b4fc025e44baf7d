// What CTest hands every case of the test programs: the source and build trees
// in the environment (tests/support/test_paths.hpp reads them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_paths.hpp"

namespace {

// Run by hand (neither variable set) the check has nothing to see.
TEST(CtestEnvironment, EachCaseHasBothTreesInItsEnvironment) {
  const char* source = std::getenv("ORV_SOURCE_DIR");
  const char* binary = std::getenv("ORV_BINARY_DIR");
  if (source == nullptr && binary == nullptr) GTEST_SKIP() << "not started by CTest";
  ASSERT_NE(source, nullptr) << "ORV_BINARY_DIR is set, ORV_SOURCE_DIR is not";
  ASSERT_NE(binary, nullptr) << "ORV_SOURCE_DIR is set, ORV_BINARY_DIR is not";
  EXPECT_TRUE(std::filesystem::exists(orv::test::source_dir() / "CMakeLists.txt")) << source;
  EXPECT_TRUE(std::filesystem::exists(orv::test::binary_dir() / "CMakeCache.txt")) << binary;
}

}  // namespace
