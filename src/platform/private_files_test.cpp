#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <pwd.h>
#include <string>
#include <vector>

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

// The checked read judges the file by its descriptor before reading: a pipe
// is refused at once instead of waited on, links only where the rules allow
// them, a file another user owns or could change only where they allow it,
// and nothing past the cap is read.
TEST(ReadCheckedFileTest, RefusesWhatTheRulesRefuse) {
  test::TempDir dir;
  const auto file = dir.path() / "state.json";
  std::ofstream(file) << "0123456789";
  ::chmod(file.c_str(), 0600);
  const auto fifo = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link.json";
  std::filesystem::create_symlink(file, link);
  const auto shared = dir.path() / "shared.json";
  std::ofstream(shared) << "{}";
  ::chmod(shared.c_str(), 0666);
  const auto foreign = dir.path() / "foreign.json";
  std::ofstream(foreign) << "{}";
  ::chmod(foreign.c_str(), 0600);
  const passwd* nobody = ::getpwnam("nobody");
  const bool can_chown = ::geteuid() == 0 && nobody != nullptr &&
                         ::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
  const FileReadRules data{10, false, true};
  const FileReadRules resource{10, true, false};
  const struct {
    const char* name;
    std::filesystem::path path;
    FileReadRules rules;
    const char* code;  // "" reads
  } cases[] = {
      {"regular file at its cap", file, data, ""},
      {"over the cap", file, FileReadRules{9, false, true}, "file_too_large"},
      {"pipe", fifo, data, "file_not_regular"},
      {"pipe as a resource", fifo, resource, "file_not_regular"},
      {"device through a link", "/dev/zero", resource, "file_not_regular"},
      {"folder", dir.path(), data, "file_not_regular"},
      {"link in the data folder", link, data, "symlink_refused"},
      {"link among the resources", link, resource, ""},
      {"writable by others", shared, data, "file_untrusted"},
      {"writable by others as a resource", shared, resource, ""},
      {"another user's file", foreign, data, can_chown ? "file_untrusted" : ""},
      {"missing", dir.path() / "none.json", data, "not_found"},
  };
  for (const auto& c : cases) {
    const auto read = read_checked_file(c.path, c.rules);
    if (*c.code == '\0') {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().code);
    } else {
      EXPECT_EQ(read ? std::string("read") : read.error().code, c.code) << c.name;
    }
  }
  EXPECT_EQ(read_data_file(file).value_or(""), "0123456789");
}

// The held file outlives its name until the hold goes, and then only.
// A folder that a program's libraries fill with their own modes (0755, 0644)
// becomes the user's alone; links are neither followed nor changed.
TEST(MakeTreePrivateTest, StripsGroupAndOtherBitsBelowTheFolder) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path root = dir.path() / "data" / "program", outside = dir.path() / "outside";
  fs::create_directories(root / "storage" / "deep");
  fs::create_directories(outside);
  std::ofstream(root / "hsts.sqlite") << "x";
  std::ofstream(root / "storage" / "deep" / "origin") << "x";
  std::ofstream(root / "owner-only") << "x";
  std::ofstream(outside / "file") << "x";
  fs::create_symlink(outside, root / "link-to-folder");
  fs::create_symlink(outside / "file", root / "link-to-file");
  const struct {
    fs::path path;
    mode_t before, after;
  } entries[] = {
      {root, 0755, 0700},
      {root / "storage", 0775, 0700},
      {root / "storage" / "deep", 0755, 0700},
      {root / "hsts.sqlite", 0644, 0600},
      {root / "storage" / "deep" / "origin", 0666, 0600},
      {root / "owner-only", 0400, 0400},
      {outside, 0755, 0755},
      {outside / "file", 0644, 0644},
  };
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  ASSERT_TRUE(make_tree_private(root));
  for (const auto& e : entries) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.after) << e.path << " " << std::oct << (st.st_mode & 07777);
  }
  // A missing folder is made private; a link in the folder's place is refused.
  ASSERT_TRUE(make_tree_private(dir.path() / "new" / "program"));
  struct stat made {};
  ASSERT_EQ(::lstat((dir.path() / "new" / "program").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  fs::create_symlink(outside, dir.path() / "linked");
  EXPECT_FALSE(make_tree_private(dir.path() / "linked"));
  struct stat kept {};
  ASSERT_EQ(::lstat(outside.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
}

// Below a data folder the walk that makes a folder follows no link and takes
// no folder of another user: each planted thing at each level is refused and
// left where it was, or, where the root has it rebuilt, kept aside under
// <name>.corrupt-<ms>.json and the folder made again. Nothing is made in the
// folder a link points to. A link at the data folder itself is the user's
// choice and is followed.
TEST(CreatePrivateDirsTest, FollowsNoLinkBelowADataFolder) {
  namespace fs = std::filesystem;
  enum class Plant { link, fifo, file, other_owner };
  const struct {
    const char* name;
    const char* at;      // where the thing is planted, below the data folder
    Plant plant;
    const char* code;    // the refusal, or "" when the folder is rebuilt
  } cases[] = {
      {"a link at the first level", "state", Plant::link, "symlink_refused"},
      {"a link at the second level", "state/backups", Plant::link, "symlink_refused"},
      {"a link at the last level", "state/backups/day", Plant::link, "symlink_refused"},
      {"a pipe where a folder belongs", "state/backups", Plant::fifo, "not_a_directory"},
      {"a file where a folder belongs", "state", Plant::file, "not_a_directory"},
      {"a folder of another user", "state/backups", Plant::other_owner, "durable_state_wrong_owner"},
      {"a link where a rebuilt folder belongs", "cache", Plant::link, ""},
      {"a pipe where a rebuilt folder belongs", "cache", Plant::fifo, ""},
      {"a file where a rebuilt folder belongs", "cache", Plant::file, ""},
      {"a folder of another user where a rebuilt one belongs", "cache", Plant::other_owner, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plant == Plant::other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    test::TempDir dir;
    const fs::path data = dir.path() / "data", outside = dir.path() / "outside";
    add_private_root(data, [](std::string_view relative) { return relative == "cache"; });
    fs::create_directories(outside);
    const fs::path at = data / c.at;
    fs::create_directories(at.parent_path());
    switch (c.plant) {
      case Plant::link: fs::create_symlink(outside, at); break;
      case Plant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Plant::file: std::ofstream(at) << "the user's bytes"; break;
      case Plant::other_owner:
        fs::create_directory(at);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        break;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
    const fs::path want = data / c.at / "deeper";
    auto made = create_private_dirs(want);
    const bool rebuilt = std::string_view(c.code).empty();
    if (rebuilt) {
      ASSERT_TRUE(made) << made.error().message;
      struct stat folder {};
      ASSERT_EQ(::lstat(want.c_str(), &folder), 0);
      EXPECT_TRUE(S_ISDIR(folder.st_mode));
      // The planted thing is kept aside beside it, the same inode.
      int kept = 0;
      for (const auto& e : fs::directory_iterator(at.parent_path())) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(at.filename().string() + ".corrupt-") || !name.ends_with(".json")) continue;
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, planted.st_ino) << name;
        ++kept;
      }
      EXPECT_EQ(kept, 1);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().code, c.code) << made.error().message;
      struct stat still {};
      ASSERT_EQ(::lstat(at.c_str(), &still), 0);
      EXPECT_EQ(still.st_ino, planted.st_ino);
      // Nor does a file get made through it.
      EXPECT_FALSE(write_new_private_file(data / c.at / "new.json", "{}", false));
    }
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // A data folder reached through a link of the user's own works as before.
  test::TempDir dir;
  const fs::path real = dir.path() / "disk" / "data", data = dir.path() / "data";
  fs::create_directories(real);
  fs::create_symlink(real, data);
  add_private_root(data);
  ASSERT_TRUE(create_private_dirs(data / "state" / "backups"));
  EXPECT_TRUE(fs::is_directory(real / "state" / "backups"));
  ASSERT_TRUE(write_new_private_file(data / "state" / "backups" / "new.json", "{}", false));
  EXPECT_TRUE(fs::is_regular_file(real / "state" / "backups" / "new.json"));
}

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

// The observer a test installs sees every path the layer creates, appends to,
// makes or reads under the data folder's rules, and none it reads another way.
std::vector<std::string>& observed_paths() {
  static std::vector<std::string> paths;
  return paths;
}

// A log its readers would refuse (writable by others, another user's) is
// kept aside whole and a new private one started, so that what is appended
// reads back; what holds no lines (a pipe, a folder, a link) is refused and
// left where it is.
TEST(OpenPrivateAppendTest, KeepsAsideALogItsReadersWouldRefuse) {
  const passwd* nobody = ::getpwnam("nobody");
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path&)> plant;  // false: cannot be made here
    bool kept;  // else refused and left
  } cases[] = {
      {"mode 0666", [](const std::filesystem::path& p) { std::ofstream(p) << "old\n"; return ::chmod(p.c_str(), 0666) == 0; },
       true},
      {"group may write", [](const std::filesystem::path& p) { std::ofstream(p) << "old\n"; return ::chmod(p.c_str(), 0620) == 0; },
       true},
      {"another user's",
       [&](const std::filesystem::path& p) {
         std::ofstream(p) << "old\n";
         return ::chmod(p.c_str(), 0600) == 0 && ::geteuid() == 0 && nobody != nullptr &&
                ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       true},
      {"pipe", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
      {"folder", [](const std::filesystem::path& p) { return std::filesystem::create_directory(p); }, false},
      {"link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); return true; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto log = dir.path() / "events.log";
    if (!c.plant(log)) continue;
    struct stat planted {};
    ASSERT_EQ(::lstat(log.c_str(), &planted), 0);
    auto fd = open_private_append(log);
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("events.corrupt-")) kept.push_back(e.path());
    if (!c.kept) {
      EXPECT_FALSE(fd);
      EXPECT_TRUE(kept.empty());
      struct stat now {};
      ASSERT_EQ(::lstat(log.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, planted.st_ino);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(write_all(fd->get(), "new\n"));
    ASSERT_EQ(kept.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, planted.st_ino);
    EXPECT_EQ(test::read_file_or_empty(kept[0]), "old\n");
    auto back = read_data_file(log);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, "new\n");
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(PrivateFilesTest, TheObserverSeesWhatTheLayerOpens) {
  test::TempDir dir;
  const auto d = dir.path();
  observed_paths().clear();
  const FileOpenObserver before = set_file_open_observer([](const std::filesystem::path& p) {
    observed_paths().push_back(p.filename().string());
  });
  ASSERT_TRUE(create_private_dirs(d / "made"));
  ASSERT_TRUE(write_new_private_file(d / "made" / "new.json", "{}", false));
  ASSERT_TRUE(open_private_append(d / "made" / "log.txt"));
  ASSERT_TRUE(read_data_file(d / "made" / "new.json"));
  ASSERT_TRUE(make_tree_private(d / "tree"));
  ASSERT_TRUE(read_resource_file(d / "made" / "new.json", 1024));
  ASSERT_TRUE(read_file(d / "made" / "new.json"));
  (void)set_file_open_observer(before);
  // make_tree_private makes its folder through create_private_dirs: seen twice.
  const std::vector<std::string> want = {"made", "new.json", "log.txt", "new.json", "tree", "tree"};
  EXPECT_EQ(observed_paths(), want);
}

}  // namespace
}  // namespace orv
