#include "backend/core/durable_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

void put_durable_fixture(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
  ASSERT_TRUE(write_new_private_file(p, bytes, false));
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

std::string contents(const fs::path& p) {
  auto t = read_file(p);
  return t ? *t : "<missing>";
}

TEST(DurableReplaceTest, ReplacesOnlyPrivateSiblingFilesInOwnedFolders) {
  struct Case {
    const char* name;
    // Prepares the folder and returns (temp, target); the target starts as "old".
    std::function<std::pair<fs::path, fs::path>(const fs::path& root)> setup;
    std::string want_code;  // empty: success
    bool os_error = false;  // a refusal by the operating system instead of a code
  };
  const Case cases[] = {
      {"private sibling replaces the target",
       [](const fs::path& d) {
         put_durable_fixture(d / "t.tmp", "new content");
         return std::pair{d / "t.tmp", d / "t.json"};
       },
       ""},
      {"zero-byte temporary file",
       [](const fs::path& d) {
         put_durable_fixture(d / "t.tmp", "");
         return std::pair{d / "t.tmp", d / "t.json"};
       },
       ""},
      {"group-readable temporary file",
       [](const fs::path& d) {
         put_durable_fixture(d / "t.tmp", "new", 0644);
         return std::pair{d / "t.tmp", d / "t.json"};
       },
       "durable_state_insecure_file"},
      {"temporary file in another folder",
       [](const fs::path& d) {
         fs::create_directory(d / "other");
         put_durable_fixture(d / "other" / "t.tmp", "new");
         return std::pair{d / "other" / "t.tmp", d / "t.json"};
       },
       "durable_state_temp_not_sibling"},
      {"temporary path is a link to a regular file",
       [](const fs::path& d) {
         put_durable_fixture(d / "real", "new");
         fs::create_symlink(d / "real", d / "t.tmp");
         return std::pair{d / "t.tmp", d / "t.json"};
       },
       "", true},
      {"temporary path is a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "t.tmp");
         return std::pair{d / "t.tmp", d / "t.json"};
       },
       "", true},
      {"parent folder is a link to a folder",
       [](const fs::path& d) {
         fs::create_directory_symlink(d, d / "linked");
         put_durable_fixture(d / "t.tmp", "new");
         return std::pair{d / "linked" / "t.tmp", d / "linked" / "t.json"};
       },
       "durable_state_untrusted_directory"},
      {"target without a file name",
       [](const fs::path& d) {
         put_durable_fixture(d / "t.tmp", "new");
         return std::pair{d / "t.tmp", fs::path("/")};
       },
       "durable_state_missing_parent"},
      {"bare relative names have an empty parent",
       [](const fs::path& d) {
         put_durable_fixture(d / "t.tmp", "new");
         return std::pair{fs::path("t.tmp"), fs::path("t.json")};
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    put_durable_fixture(dir / "t.json", "old");
    const auto [temp, target] = c.setup(dir);
    const auto result = durable_replace(temp, target);
    if (c.want_code.empty() && !c.os_error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_FALSE(fs::exists(temp));
      struct stat st{};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(contents(target).size(), static_cast<size_t>(st.st_size));
      EXPECT_NE(contents(target), "old");
    } else {
      ASSERT_FALSE(result);
      if (!c.want_code.empty()) {
        EXPECT_EQ(result.error().code, c.want_code);
        EXPECT_EQ(result.error().message, c.want_code);
      } else {
        EXPECT_EQ(result.error().message.find("durable_state"), std::string::npos);
      }
      EXPECT_EQ(contents(dir / "t.json"), "old");
    }
  }
}

// The read-back opens the name the rename has just filled: a pipe put there
// meanwhile is refused at once, never waited on for a writer.
TEST(DurableReplaceTest, TheReadBackRefusesAPipeWithoutWaiting) {
  test::TempDir tmp;
  const fs::path pipe = tmp.path() / "t.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto check = std::async(std::launch::async, [&] { return check_durable_target(pipe, tmp.path(), 0); });
  const bool answered = check.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  if (!answered) {  // a writer that comes and goes lets the waiting open end
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(answered);
  const auto result = check.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "durable_state_untrusted_file");
}

TEST(DurableReplaceTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "foreign";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  put_durable_fixture(dir / "t.tmp", "new");
  ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto result = durable_replace(dir / "t.tmp", dir / "t.json");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "durable_state_wrong_owner");
  EXPECT_FALSE(fs::exists(dir / "t.json"));
}

// Content in pieces lands as the pieces joined: none, empty ones, more
// pieces than one gathered write takes, and one large piece among them.
TEST(DurableReplaceTest, WritesPiecesAsTheirJoinedText) {
  std::mt19937 rng(7);
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(std::string(rng() % 6, static_cast<char>('a' + i % 26)));
  many[1500] = std::string(1 << 20, 'L');
  const std::vector<std::vector<std::string>> cases = {{}, {""}, {"a"}, {"", "ab", "", "c", ""}, many};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    test::TempDir dir;
    const fs::path target = dir.path() / "state.json", temp = dir.path() / "state.json.tmp";
    put_durable_fixture(target, "old");
    const std::vector<std::string_view> pieces(cases[n].begin(), cases[n].end());
    std::string joined;
    for (const auto& piece : cases[n]) joined += piece;
    ASSERT_TRUE(durable_write_through_temp(temp, target, pieces)) << n;
    EXPECT_EQ(contents(target), joined) << n;
    EXPECT_FALSE(fs::exists(temp)) << n;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    // The temporary is created exclusively: one already there is refused and kept.
    put_durable_fixture(temp, "planted");
    EXPECT_FALSE(durable_write_through_temp(temp, target, pieces)) << n;
    EXPECT_EQ(contents(temp), "planted") << n;
    EXPECT_EQ(contents(target), joined) << n;
  }
}

TEST(DurableReplaceTest, UnixNowSecsIsWallClockSeconds) {
  const uint64_t before = static_cast<uint64_t>(::time(nullptr));
  const uint64_t now = unix_now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

// Each field of a temporary-name pattern takes exactly its own form; a name
// matches only as a whole.
TEST(StaleTemporariesTest, NamesMatchTheirPatternExactly) {
  const struct {
    const char* name;
    const char* pattern;
    bool matches;
    long pid;
  } rows[] = {
      {"notes.4242.1700000000123456789.0.tmp", "notes.{pid}.{n}.{n}.tmp", true, 4242},
      {"notes.4242.1700000000123456789.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},
      {"notes.4242.17.0.tmp.bak", "notes.{pid}.{n}.{n}.tmp", false, 0},
      {"xnotes.4242.17.0.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},
      {"notes.04242.17.0.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},   // leading zero
      {"notes.4242.17.00.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},
      {"notes.0.17.0.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},       // no such process id
      {"notes.1234567890.17.0.tmp", "notes.{pid}.{n}.{n}.tmp", false, 0},
      {"notes.42.0.0.tmp", "notes.{pid}.{n}.{n}.tmp", true, 42},
      {"backtest_index.7.9.tmp", "backtest_index.{pid}.{n}.tmp", true, 7},
      {"backtest_index.7.9.1.tmp", "backtest_index.{pid}.{n}.tmp", false, 0},
      {"workspace_session.tmp-1700000000123", "workspace_session.tmp-{n}", true, 0},
      {"workspace_session.tmp-", "workspace_session.tmp-{n}", false, 0},
      {"workspace_session.tmp-12x", "workspace_session.tmp-{n}", false, 0},
      {"local_history_token.tmp.9.Ab-_z", "local_history_token.tmp.{pid}.{word}", true, 9},
      {"local_history_token.tmp.9.a=b", "local_history_token.tmp.{pid}.{word}", false, 0},
      {"a-1-AbCdEfGhIjKl.json.tmp.5", "a-{n}-{alnum12}.json.tmp.{pid}", true, 5},
      {"a-1-AbCdEfGhIjK.json.tmp.5", "a-{n}-{alnum12}.json.tmp.{pid}", false, 0},
      {"x.tmp.0123456789abcdefABCD", "x.tmp.{alnum16}", false, 0},
      {"x.tmp.0123456789abcdef", "x.tmp.{alnum16}", true, 0},
      {".0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-18.tmp", ".{hex64}-{n}.tmp", true, 0},
      {".0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef-18.tmp", ".{hex64}-{n}.tmp", false, 0},
      {"m.tmp.5-123-0", "m.tmp.{pid}-{n}-{n}", true, 5},
      {"m.tmp.5-123", "m.tmp.{pid}-{n}-{n}", false, 0},
  };
  for (const auto& row : rows) {
    long pid = -1;
    EXPECT_EQ(temp_name_matches(row.name, row.pattern, &pid), row.matches) << row.name << " ~ " << row.pattern;
    if (row.matches) {
      EXPECT_EQ(pid, row.pid) << row.name;
    }
  }
}

// The sweep removes the pattern's names of ended processes and those over an
// hour old (this process's too), keeps fresh ones of live processes and every
// other name, follows no link, and runs once per folder and pattern.
TEST(StaleTemporariesTest, SweepRemovesOnlyStaleNamesOfThePattern) {
  test::TempDir dir;
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::vector<std::string> swept = {"notes." + ended + ".17.0.tmp", "notes." + me + ".18.0.tmp"};
  const std::vector<std::string> kept = {
      "notes." + me + ".19.0.tmp",     // a live writer's
      "notes." + ended + ".17.tmp",    // another pattern
      "notes." + ended + ".17.0.tmp.part", "watchlist." + ended + ".17.0.tmp", "notes.json",
  };
  for (const auto& n : swept) put_durable_fixture(dir.path() / n, "partial");
  for (const auto& n : kept) put_durable_fixture(dir.path() / n, "partial");
  ASSERT_EQ(::symlink("notes.json", (dir.path() / ("notes." + ended + ".20.0.tmp")).c_str()), 0);
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / swept[1]).c_str(), old_times, 0), 0);

  EXPECT_EQ(remove_stale_temporaries(dir.path(), "notes.{pid}.{n}.{n}.tmp"), swept.size());
  for (const auto& n : swept) EXPECT_FALSE(fs::exists(dir.path() / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
  EXPECT_TRUE(fs::is_symlink(dir.path() / ("notes." + ended + ".20.0.tmp")));
  // Once per folder and pattern: a later leftover waits for the next process.
  put_durable_fixture(dir.path() / swept[0], "partial");
  EXPECT_EQ(remove_stale_temporaries(dir.path(), "notes.{pid}.{n}.{n}.tmp"), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / swept[0]));
}

// Without a process id in the name only age counts.
TEST(StaleTemporariesTest, NamesWithoutProcessIdGoWhenOld) {
  test::TempDir dir;
  const std::string old_name = "workspace_session.tmp-1", fresh = "workspace_session.tmp-2";
  put_durable_fixture(dir.path() / old_name, "partial");
  put_durable_fixture(dir.path() / fresh, "partial");
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / old_name).c_str(), old_times, 0), 0);
  EXPECT_EQ(remove_stale_temporaries(dir.path(), "workspace_session.tmp-{n}"), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / old_name));
  EXPECT_TRUE(fs::exists(dir.path() / fresh));
}

// A folder of the data folder replaced by a link to a folder outside it: the
// sweeps that remove files by name list only a real folder, so the files of
// the folder the link points to stay, however well their names match.
TEST(StaleTemporariesTest, SweepsNeverFollowALinkedFolder) {
  const std::string ended = std::to_string(test::ended_process_id());
  const struct {
    const char* name;
    std::string planted;  // a name the sweep would remove in a real folder
    std::function<std::size_t(const fs::path&)> sweep;
  } cases[] = {
      {"stale temporaries", "notes." + ended + ".17.0.tmp",
       [](const fs::path& folder) { return remove_stale_temporaries(folder, "notes.{pid}.{n}.{n}.tmp"); }},
      {"backups past the newest", "watchlist.1000.json",
       [](const fs::path& folder) {
         return prune_backups(
             folder, [](std::string_view) { return std::optional<int64_t>(1000); }, 90'000'000'000, 0, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir, outside;
    put_durable_fixture(outside.path() / c.planted, "not the data folder's");
    fs::create_directory_symlink(outside.path(), dir.path() / "linked");
    EXPECT_EQ(c.sweep(dir.path() / "linked"), 0u);
    EXPECT_TRUE(fs::exists(outside.path() / c.planted));
  }
}

}  // namespace
}  // namespace orv
