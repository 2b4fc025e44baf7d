#include "platform/private_names.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path>& observed() {
  static std::vector<fs::path> paths;
  return paths;
}
void observe(const fs::path& path) { observed().push_back(path); }

// Installs the observer for one test and takes it away again.
struct ObservedPaths {
  ObservedPaths() {
    observed().clear();
    previous = set_file_open_observer(observe);
  }
  ~ObservedPaths() { set_file_open_observer(previous); }
  bool saw(const fs::path& path) const { return std::ranges::find(observed(), path) != observed().end(); }
  FileOpenObserver previous;
};

std::string content_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A link planted under a name of the folder points at a file outside it: every
// operation acts on the link itself, leaves the outside file as it was, and
// tells the observer of each name it touches.
TEST(PrivateNamesTest, NeverFollowsALinkAndReportsEveryName) {
  test::TempDir outside;
  const fs::path victim = outside.path() / "victim.json";
  const struct {
    const char* name;
    std::function<Result<void>(const fs::path& link, const fs::path& dir)> run;
    bool link_remains;
    bool makes_moved;  // the link ends up (also) under "moved"
  } cases[] = {
      {"remove", [](const fs::path& link, const fs::path&) { return remove_private_name(link); }, false, false},
      {"rename", [](const fs::path& link, const fs::path& dir) { return rename_private_name(link, dir / "moved"); },
       false, true},
      {"rename without replacing",
       [](const fs::path& link, const fs::path& dir) { return rename_private_name_noreplace(link, dir / "moved"); },
       false, true},
      {"link", [](const fs::path& link, const fs::path& dir) { return link_private_name(link, dir / "moved"); },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    { std::ofstream(victim, std::ios::trunc) << "outside"; }
    const fs::path link = dir.path() / "name.json";
    fs::create_symlink(victim, link);
    ObservedPaths paths;
    ASSERT_TRUE(c.run(link, dir.path()).has_value());
    EXPECT_EQ(content_of(victim), "outside");
    EXPECT_EQ(fs::is_symlink(link), c.link_remains);
    EXPECT_TRUE(paths.saw(link));
    if (c.makes_moved) {
      EXPECT_TRUE(fs::is_symlink(dir.path() / "moved"));
      EXPECT_TRUE(paths.saw(dir.path() / "moved"));
    }
  }
}

// The moves that must not replace leave a file already under the new name as it
// is; the plain rename replaces it.
TEST(PrivateNamesTest, OnlyThePlainRenameReplaces) {
  const struct {
    const char* name;
    Result<void> (*run)(const fs::path&, const fs::path&);
    bool replaces;
  } cases[] = {
      {"rename", rename_private_name, true},
      {"rename without replacing", rename_private_name_noreplace, false},
      {"link", link_private_name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path from = dir.path() / "new.tmp", to = dir.path() / "kept.json";
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    auto moved = c.run(from, to);
    EXPECT_EQ(moved.has_value(), c.replaces);
    if (!c.replaces) {
      EXPECT_EQ(moved.error().code, "already_exists");
      EXPECT_TRUE(fs::exists(from));
    }
    EXPECT_EQ(content_of(to), c.replaces ? "new" : "old");
  }
}

// A folder that is a link is not listed (nothing below it is reported for a
// caller to remove); the entries of a real folder come back as lstat reads
// them, a link as a link.
TEST(PrivateNamesTest, ListsARealFolderOnly) {
  test::TempDir outside, dir;
  std::ofstream(outside.path() / "victim.json") << "outside";
  fs::create_symlink(outside.path(), dir.path() / "linked");
  ObservedPaths paths;
  auto refused = list_private_folder(dir.path() / "linked");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "symlink_refused");
  EXPECT_TRUE(paths.saw(dir.path() / "linked"));

  std::ofstream(dir.path() / "a.json") << "12345";
  fs::create_directory(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto listed = list_private_folder(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  std::ranges::sort(*listed, {}, &FolderEntry::name);
  const struct {
    const char* name;
    NameInfo::Type type;
  } want[] = {{"a.json", NameInfo::Type::regular},
              {"linked", NameInfo::Type::link},
              {"pipe", NameInfo::Type::other},
              {"sub", NameInfo::Type::folder}};
  ASSERT_EQ(listed->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*listed)[i].name, want[i].name);
    EXPECT_EQ((*listed)[i].info.type, want[i].type) << want[i].name;
  }
  EXPECT_EQ((*listed)[0].info.size, 5u);
}

// The size and time of a name are its own: a link reports as a link, a file's
// time is the one std::filesystem reads.
TEST(PrivateNamesTest, StatReadsTheNameItself) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a.json";
  std::ofstream(file) << "12345";
  fs::create_symlink(file, dir.path() / "link");
  auto info = stat_private_name(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->modified, fs::last_write_time(file));
  auto link = stat_private_name(dir.path() / "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->type, NameInfo::Type::link);
  EXPECT_EQ(stat_private_name(dir.path() / "none").error().code, "not_found");
}

// The streamed file and the lock are 0600 and never opened through a link; the
// streamed file is never one that existed before.
TEST(PrivateNamesTest, CreatesPrivateFilesOnlyUnderTheirOwnName) {
  test::TempDir outside, dir;
  const fs::path victim = outside.path() / "victim";
  std::ofstream(victim) << "outside";
  fs::create_symlink(victim, dir.path() / "link");
  EXPECT_EQ(create_private_file(dir.path() / "link").error().code, "already_exists");
  EXPECT_EQ(open_private_lock(dir.path() / "link").error().code, "symlink_refused");
  EXPECT_EQ(content_of(victim), "outside");

  const struct {
    const char* name;
    Result<UniqueFd> (*open)(const fs::path&);
    bool reopens;
  } cases[] = {{"streamed file", create_private_file, false}, {"lock", open_private_lock, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    auto fd = c.open(path);
    ASSERT_TRUE(fd.has_value());
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(c.open(path).has_value(), c.reopens);
  }
  ASSERT_TRUE(make_private_folder(dir.path() / "made").has_value());
  EXPECT_EQ(fs::status(dir.path() / "made").permissions(), fs::perms::owner_all);
  EXPECT_EQ(make_private_folder(dir.path() / "made").error().code, "already_exists");
}

// Below a data folder, a folder on the way that is a link to a folder outside
// is refused by every read and every name operation: what the link points to
// is neither read (its access time stays), nor changed, nor added to. Outside
// any data folder, and at the data folder itself, paths go as given.
TEST(PrivateNamesTest, GoesThroughNoLinkInPlaceOfAFolder) {
  using Op = std::function<bool(const fs::path& folder)>;  // true: it did its work
  const auto ok = [](const auto& result) { return result.has_value(); };
  const struct {
    const char* name;
    Op run;
  } cases[] = {
      {"read_data_file", [&](const fs::path& f) { return ok(read_data_file(f / "a.json")); }},
      {"open_checked_file", [&](const fs::path& f) { return ok(open_checked_file(f / "a.json", {64, false, true})); }},
      {"open_private_append", [&](const fs::path& f) { return ok(open_private_append(f / "a.json")); }},
      {"HeldFile", [](const fs::path& f) { return HeldFile(f / "a.json").holds(); }},
      {"remove", [&](const fs::path& f) { return ok(remove_private_name(f / "a.json")); }},
      {"rename", [&](const fs::path& f) { return ok(rename_private_name(f / "a.json", f / "b.json")); }},
      {"rename without replacing",
       [&](const fs::path& f) { return ok(rename_private_name_noreplace(f / "a.json", f / "c.json")); }},
      {"link", [&](const fs::path& f) { return ok(link_private_name(f / "a.json", f / "c.json")); }},
      {"make a folder", [&](const fs::path& f) { return ok(make_private_folder(f / "made")); }},
      {"lock", [&](const fs::path& f) { return ok(open_private_lock(f / "a.lock")); }},
      {"stat", [&](const fs::path& f) { return ok(stat_private_name(f / "a.json")); }},
      {"list", [&](const fs::path& f) { return ok(list_private_folder(f / "inner")); }},
      {"sync the folder", [&](const fs::path& f) { return ok(sync_directory(f / "inner")); }},
      {"move aside", [](const fs::path& f) { return !move_name_aside(f / "a.json", 1).has_value(); }},
  };
  // What is in the folder outside: names, sizes, change times and the files' access times.
  const auto look = [](const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // A folder's access time moves with this look's own listing: files only.
      out += e.path().filename().string() + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_nsec) + " " +
             (S_ISREG(st.st_mode) ? std::to_string(st.st_atim.tv_sec) : std::string()) + "\n";
    }
    return out;
  };
  const auto fill = [](const fs::path& dir) {
    fs::create_directories(dir / "inner");
    std::ofstream(dir / "a.json") << "{}";
    ::chmod((dir / "a.json").c_str(), 0600);
    const timespec old[2] = {{946684800, 0}, {0, UTIME_OMIT}};  // a read moves it
    ::utimensat(AT_FDCWD, (dir / "a.json").c_str(), old, 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path data = dir.path() / "data", outside = dir.path() / "outside";
    add_private_root(data);
    fs::create_directories(data);
    fill(outside);
    fs::create_symlink(outside, data / "state");
    const std::string before = look(outside);
    EXPECT_FALSE(c.run(data / "state"));
    EXPECT_EQ(look(outside), before);
    // Refused with the walk's code, which the stores' replies carry.
    if (std::string_view(c.name) == "read_data_file")
      EXPECT_EQ(read_data_file(data / "state" / "a.json").error().code, "symlink_refused");

    // The same folder where the data folder itself is the link, and where
    // the path is under no data folder: the work is done.
    fill(dir.path() / "plain");
    EXPECT_TRUE(c.run(dir.path() / "plain"));
    fs::create_symlink(outside, dir.path() / "linked_root");
    add_private_root(dir.path() / "linked_root");
    fill(outside);
    EXPECT_TRUE(c.run(dir.path() / "linked_root"));
  }
}

}  // namespace
}  // namespace orv
