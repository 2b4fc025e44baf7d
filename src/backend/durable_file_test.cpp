/*
 * Checks that a file is replaced through a temporary one completely or not at all, using real
 * files in throwaway folders. The file tests write their fixtures, call durable_replace or
 * durable_write_through_temp, and then judge both the returned result and what is left on disk,
 * because a refusal must not touch the target either. The last test bounds unix_now_secs by the
 * system's own clock.
 */
#include "backend/durable_file.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

// The separate chmod sets the exact mode, since the process umask filters file creation but not
// chmod. A failed ASSERT here returns from this helper only; the calling test runs on.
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
    // With an empty want_code this tells a refusal from a success; the message must then lack the
    // "durable_state" prefix.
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
         // The other folder sits inside the same temporary folder, so the refusal rests on the
         // differing parents and not on a move across file systems.
         fs::create_directory(d / "other");
         put_durable_fixture(d / "other" / "t.tmp", "new");
         return std::pair{d / "other" / "t.tmp", d / "t.json"};
       },
       "durable_state_temp_not_sibling"},
      {"temporary path is a link to a regular file",
       [](const fs::path& d) {
         put_durable_fixture(d / "real", "new");
         // The link's destination is a 0600 regular file, so its mode gives no ground for the
         // refusal.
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
         // The link leads back to its own folder, so linked/t.json and t.json are one file and the
         // later check for "old" covers the path that was passed.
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
         // These names resolve against the working directory, not the case's folder, and
         // parent_path() of both is empty.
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
      // The size from stat must match the bytes read: 11 for "new content", 0 for the empty file.
      // The fallback text "<missing>" is 9 long and would fail both.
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

TEST(DurableReplaceTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "foreign";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  put_durable_fixture(dir / "t.tmp", "new");
  // Only the folder changes hands; t.tmp keeps its owner, so the expected code is about the
  // folder.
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
  // Lengths run from 0 to 5 and the letter follows the index (piece 27 is made of 'b'), so lost or
  // swapped pieces tend to change the joined text. The fixed seed repeats the same lengths on each
  // run.
  for (int i = 0; i < 3000; ++i) many.push_back(std::string(rng() % 6, static_cast<char>('a' + i % 26)));
  many[1500] = std::string(1 << 20, 'L');
  const std::vector<std::vector<std::string>> cases = {{}, {""}, {"a"}, {"", "ab", "", "c", ""}, many};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    test::TempDir dir;
    const fs::path target = dir.path() / "state.json", temp = dir.path() / "state.json.tmp";
    put_durable_fixture(target, "old");
    // The views point into cases, which is const and outlives the call.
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
  // Sampled first, this is the lower bound; the allowance of 2 covers a tick between both reads,
  // so 100 admits 100 to 102.
  const uint64_t before = static_cast<uint64_t>(::time(nullptr));
  const uint64_t now = unix_now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace orv
