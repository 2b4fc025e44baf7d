#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_paths.hpp"

namespace orv {
namespace {

// Only a regular file is held; a pipe under the name must not stall the open.
TEST(HeldFileTest, HoldsRegularFilesOnly) {
  test::TempDir dir;
  const auto file = dir.path() / "value.txt";
  std::ofstream(file) << "old value";
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  const struct {
    const char* name;
    std::filesystem::path path;
    bool held;
  } cases[] = {
      {"regular file", file, true},
      {"pipe", fifo, false},
      {"link", link, false},
      {"folder", dir.path(), false},
      {"missing", dir.path() / "none", false},
  };
  const std::size_t before = test::open_descriptor_count();
  for (const auto& c : cases) {
    HeldFile held(c.path);
    EXPECT_EQ(held.holds(), c.held) << c.name;
  }
  EXPECT_EQ(test::open_descriptor_count(), before);
}

// The held file outlives its name until the hold goes, and then only.
TEST(HeldFileTest, KeepsTheReplacedFileUntilReleased) {
  test::TempDir dir;
  const auto file = dir.path() / "value.txt";
  std::ofstream(file) << "old value";
  const std::size_t before = test::open_descriptor_count();
  HeldFile held(file);
  ASSERT_TRUE(held.holds());
  std::ofstream(dir.path() / "new.txt") << "new";
  std::filesystem::rename(dir.path() / "new.txt", file);
  EXPECT_EQ(test::open_descriptor_count(), before + 1);
  HeldFile moved = std::move(held);
  EXPECT_FALSE(held.holds());
  EXPECT_TRUE(moved.holds());
  moved.release();
  EXPECT_FALSE(moved.holds());
  EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace orv
