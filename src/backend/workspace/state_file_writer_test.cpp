/*
 * Runs the state file writer against real files in a temporary folder and checks how temporary
 * names are built, what a replace leaves on disk, how failures are reported and how JSON files are
 * read and written. The write calls return an optional error, so ASSERT_FALSE on one of them means
 * that the write succeeded.
 */
#include "backend/workspace/state_file_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so that the comparison is byte for byte. A file that cannot be opened
// reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct children only, subfolders included as one entry each; a missing folder makes the
// iterator throw.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(StateFileWriterTest, TemporaryNamesDifferInTheCounterWithinOneNanosecond) {
  auto a = sibling_temp_path("/d", "chart_layout", 1234567890123456789ull);
  auto b = sibling_temp_path("/d", "chart_layout", 1234567890123456789ull);
  std::string prefix = "chart_layout." + std::to_string(::getpid()) + ".1234567890123456789.";
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  ASSERT_TRUE(b.filename().string().starts_with(prefix)) << b;
  EXPECT_NE(a, b);
  // What is left after the prefix is the counter and ".tmp", whose four characters are the 4 taken
  // off the length.
  auto counter_of = [&](const fs::path& p) {
    std::string name = p.filename().string();
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 4));
  };
  EXPECT_EQ(counter_of(b), counter_of(a) + 1);
  EXPECT_EQ(a.parent_path(), fs::path("/d"));
  EXPECT_TRUE(a.string().ends_with(".tmp"));
}

TEST(StateFileWriterTest, CreatesTheFolderChainAndReplacesWhole) {
  test::TempDir tmp;
  fs::path target = tmp.path() / "a" / "b" / "c" / "state.json";
  ASSERT_FALSE(write_state_file_atomically(target, "first", "native_storage"));
  EXPECT_EQ(slurp(target), "first");
  ASSERT_FALSE(write_state_file_atomically(target, "second", "native_storage"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateFileWriterTest, RenameOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  fs::path target = tmp.path() / "occupied";
  fs::create_directory(target);
  // The unnamed stream is destroyed at the end of this statement, so "kept" is on disk before the
  // write is tried.
  std::ofstream(target / "inside") << "kept";
  auto err = write_state_file_atomically(target, "bytes", "large_value");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, StateFileWriteError::Kind::Io);
  EXPECT_TRUE(err->text.find("(os error ") != std::string::npos) << err->text;
  // The one entry is "occupied" itself; a leftover temporary file beside it would make two.
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  EXPECT_EQ(slurp(target / "inside"), "kept");
}

TEST(StateFileWriterTest, TargetWithoutParentAndTheDebugForm) {
  // std::filesystem returns "/" as the parent of "/", so an emptiness check on parent_path() alone
  // would not catch this target.
  auto err = write_state_file_atomically("/", "x", "native_storage");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, StateFileWriteError::Kind::Io);
  EXPECT_EQ(err->text, "状态文件路径无父目录");
  EXPECT_EQ(write_native_storage_bytes("/", "x"), std::optional<std::string>("Io(\"状态文件路径无父目录\")"));
  EXPECT_EQ(state_file_error_debug({StateFileWriteError::Kind::TooLarge, "a\"b\\c\nd"}), "TooLarge(\"a\\\"b\\\\c\\nd\")");
}

TEST(StateFileWriterTest, OptionalJsonReadAndOrderedNativeJson) {
  test::TempDir tmp;
  nlohmann::json v;
  auto missing = read_optional_json_file(tmp.path() / "none.json", v);
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.error);

  // Opening and dropping the stream creates a file of zero bytes: found, but not valid JSON.
  std::ofstream(tmp.path() / "empty.json");
  auto empty = read_optional_json_file(tmp.path() / "empty.json", v);
  ASSERT_TRUE(empty.error);
  EXPECT_TRUE(empty.error->ends_with(" at line 1 column 1")) << *empty.error;

  std::ofstream(tmp.path() / "arr.json") << "[1,\n 2.5]";
  auto arr = read_optional_json_file(tmp.path() / "arr.json", v);
  ASSERT_FALSE(arr.error);
  EXPECT_EQ(v, nlohmann::json::parse("[1,2.5]"));

  nlohmann::json obj = nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_FALSE(write_native_storage_json(tmp.path() / "n.json", obj));
  // nlohmann::json keeps object keys sorted by default, so "b" before "a" in the input comes out
  // as "a" before "b", at both levels.
  EXPECT_EQ(slurp(tmp.path() / "n.json"), R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace
}  // namespace orv
