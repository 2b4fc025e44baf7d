#include "backend/core/state_file_writer.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(test::read_file_or_empty(target), "first");
  ASSERT_FALSE(write_state_file_atomically(target, "second", "native_storage"));
  EXPECT_EQ(test::read_file_or_empty(target), "second");
  EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateFileWriterTest, RenameOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  fs::path target = tmp.path() / "occupied";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  auto err = write_state_file_atomically(target, "bytes", "large_value");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, StateFileWriteError::Kind::Io);
  EXPECT_TRUE(err->text.find("(os error ") != std::string::npos) << err->text;
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  EXPECT_EQ(test::read_file_or_empty(target / "inside"), "kept");
}

// A state file this service could not have made (a link to elsewhere, a file
// open to others' writes, another user's file) would be refused by its readers
// and by every later write: the commit keeps it aside as it is, beside the
// name, and the write goes on; what a link names is never touched.
TEST(StateFileWriterTest, KeepsAsideWhatThisServiceDidNotMake) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere.json";
  std::ofstream(elsewhere) << "theirs";
  ::chmod(elsewhere.c_str(), 0600);
  const passwd* nobody = ::getpwnam("nobody");
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be made here
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); return true; }},
      {"mode 0666", [](const fs::path& p) { std::ofstream(p) << "theirs"; return ::chmod(p.c_str(), 0666) == 0; }},
      {"another user's",
       [&](const fs::path& p) {
         std::ofstream(p) << "theirs";
         ::chmod(p.c_str(), 0600);
         return ::geteuid() == 0 && nobody != nullptr && ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
  };
  for (const bool durable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (durable ? ", durable" : ""));
      const fs::path folder = tmp.path() / (std::string(c.name) + (durable ? " durable" : ""));
      fs::create_directory(folder);
      const fs::path target = folder / "state.json";
      if (!c.plant(target)) continue;
      struct stat planted {};
      ASSERT_EQ(::lstat(target.c_str(), &planted), 0);
      StateFileWriteError error;
      auto stream = open_state_file_stream(target, "native_storage", wall_unix_ns(), &error);
      ASSERT_TRUE(stream) << error.text;
      ASSERT_FALSE(stream->write("ours"));
      const auto committed = stream->commit(durable);
      ASSERT_FALSE(committed) << *committed;
      EXPECT_EQ(test::read_file_or_empty(target), "ours");
      // The planted name is kept, the same inode, and nothing else is left.
      std::size_t kept = 0;
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name == "state.json") continue;
        EXPECT_TRUE(name.starts_with("state.corrupt-") && name.ends_with(".json")) << name;
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, planted.st_ino) << name;
        ++kept;
      }
      EXPECT_EQ(kept, 1u);
    }
  }
  EXPECT_EQ(test::read_file_or_empty(elsewhere), "theirs");
}

// Whatever is under a store's name that its writer may not replace is moved
// aside as it is, so that the write after it can go on: a link moves itself
// (what it names is never touched), a pipe is never opened, a folder keeps
// what it holds, and a name already kept (even a dangling link) is skipped.
TEST(StateFileWriterTest, KeepsAsideWhatAWriteMayNotReplace) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere.json";
  std::ofstream(elsewhere) << "theirs";
  const passwd* nobody = ::getpwnam("nobody");
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be made here
    mode_t type;
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); return true; }, S_IFLNK},
      {"mode 0666", [](const fs::path& p) { std::ofstream(p) << "kept"; return ::chmod(p.c_str(), 0666) == 0; },
       S_IFREG},
      {"another user's",
       [&](const fs::path& p) {
         std::ofstream(p) << "kept";
         return ::geteuid() == 0 && nobody != nullptr && ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       S_IFREG},
      {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO},
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inner") << "kept";
         return true;
       },
       S_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp.path() / c.name;
    fs::create_directory(folder);
    const fs::path target = folder / "state.json";
    if (!c.plant(target)) continue;
    // The first kept name is taken by a dangling link: it stays as it is.
    fs::create_symlink(tmp.path() / "nowhere", folder / "state.corrupt-7.json");
    fs::path kept;
    ASSERT_EQ(keep_damaged_file_aside(target, 7, &kept), std::nullopt);
    EXPECT_EQ(kept, folder / "state.corrupt-7.2.json");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(fs::read_symlink(folder / "state.corrupt-7.json"), tmp.path() / "nowhere");
    struct stat st {};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFREG) EXPECT_EQ(test::read_file_or_empty(kept), "kept");
    if (c.type == S_IFDIR) EXPECT_EQ(test::read_file_or_empty(kept / "inner"), "kept");
    if (c.type == S_IFLNK) EXPECT_EQ(fs::read_symlink(kept), elsewhere);
    // The name is free: the store's write goes on.
    EXPECT_EQ(write_state_file_atomically(target, "ours", "native_storage"), std::nullopt);
    EXPECT_EQ(test::read_file_or_empty(target), "ours");
  }
  EXPECT_EQ(test::read_file_or_empty(elsewhere), "theirs");
}

// A failed write leaves the target as it was: a folder reached through a link
// (which the folder flush refuses to open) fails before the rename, not after it.
TEST(StateFileWriterTest, AWriteReportedFailedLeavesTheTargetAsItWas) {
  test::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  std::ofstream(real / "state.json") << "OLD";
  ::chmod((real / "state.json").c_str(), 0600);
  fs::create_directory_symlink(real, tmp.path() / "linked");
  auto err = write_state_file_atomically(tmp.path() / "linked" / "state.json", "NEW", "native_storage");
  if (err) {
    EXPECT_EQ(test::read_file_or_empty(real / "state.json"), "OLD") << err->text;
  } else {
    EXPECT_EQ(test::read_file_or_empty(real / "state.json"), "NEW");
  }
  EXPECT_EQ(entries_in(real), 1u);  // no temporary file left
}

TEST(StateFileWriterTest, TargetWithoutParentAndTheDebugForm) {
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
  EXPECT_EQ(test::read_file_or_empty(tmp.path() / "n.json"), R"({"a":{"c":3,"d":2},"b":1})");
}

// The piecewise writer against the one-buffer write: the same bytes land in
// the target however the content is cut, and every way out but a commit
// leaves the target and the folder as they were.
TEST(StateFileStreamTest, PiecesLandAsOneBufferWouldAndDroppedStreamsLeaveNothing) {
  test::TempDir tmp;
  std::mt19937 rng(7);
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + rng() % 26));
  for (int round = 0; round < 12; ++round) {
    const bool durable = round % 2 == 1;
    // Cut into random pieces, some empty, some written in one call as a list.
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t n = std::min<std::size_t>(content.size() - at, rng() % 3 == 0 ? 0 : rng() % 70000);
      pieces.push_back(std::string_view(content).substr(at, n));
      at += n;
    }
    fs::path target = tmp.path() / ("t" + std::to_string(round));
    std::string error;
    auto stream = StateFileStream::create(tmp.path() / "piece.tmp", target, &error);
    ASSERT_TRUE(stream) << error;
    for (std::size_t i = 0; i < pieces.size();) {
      std::size_t n = std::min<std::size_t>(pieces.size() - i, 1 + rng() % 100);
      if (n == 1) {
        ASSERT_FALSE(stream->write(pieces[i]));
      } else {
        ASSERT_FALSE(stream->write(std::span<const std::string_view>(pieces).subspan(i, n)));
      }
      i += n;
    }
    EXPECT_EQ(stream->size(), content.size());
    ASSERT_FALSE(stream->commit(durable));
    EXPECT_EQ(test::read_file_or_empty(target), content) << round;
    fs::path reference = tmp.path() / "reference";
    ASSERT_FALSE(replace_through_temp(tmp.path() / "ref.tmp", reference, content));
    EXPECT_EQ(test::read_file_or_empty(reference), test::read_file_or_empty(target));
    EXPECT_FALSE(fs::exists(tmp.path() / "piece.tmp"));
  }

  const fs::path kept = tmp.path() / "kept";
  std::ofstream(kept) << "old";
  const auto entries = entries_in(tmp.path());
  {
    auto dropped = StateFileStream::create(tmp.path() / "d.tmp", kept, nullptr);
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(dropped->write("new bytes"));
  }  // dropped without a commit
  auto abandoned = StateFileStream::create(tmp.path() / "a.tmp", kept, nullptr);
  ASSERT_TRUE(abandoned);
  ASSERT_FALSE(abandoned->write("new bytes"));
  abandoned->abandon();
  EXPECT_TRUE(abandoned->commit(false));  // nothing left to commit
  auto hooked = StateFileStream::create(tmp.path() / "h.tmp", kept, nullptr);
  ASSERT_TRUE(hooked);
  ASSERT_FALSE(hooked->write("new bytes"));
  EXPECT_EQ(hooked->commit(false, [] { return std::optional<std::string>("refused"); }),
            std::optional<std::string>("refused"));
  EXPECT_EQ(hooked->write("more"), std::optional<std::string>("refused"));  // the failure sticks
  EXPECT_EQ(test::read_file_or_empty(kept), "old");
  EXPECT_EQ(entries_in(tmp.path()), entries);

  // An existing temporary name is refused (exclusive create) and left alone.
  std::ofstream(tmp.path() / "busy.tmp") << "someone's";
  std::string error;
  EXPECT_FALSE(StateFileStream::create(tmp.path() / "busy.tmp", kept, &error));
  EXPECT_TRUE(error.find("(os error 17)") != std::string::npos) << error;
  EXPECT_EQ(test::read_file_or_empty(tmp.path() / "busy.tmp"), "someone's");
}

}  // namespace
}  // namespace orv
