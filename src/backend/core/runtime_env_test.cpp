/*
 * Exercises the environment reader, the launcher log and the front-end folder search against real
 * environment variables, temporary folders and the real working folder. The reader is driven by a
 * table in which one port text feeds both port variables. The log tests read launcher.log back
 * from disk and compare the text after the tag, since the seconds vary. The folder test plants
 * candidates and changes the working folder of the whole process, so it must put that back.
 */
#include "backend/core/runtime_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

TEST(RuntimeEnvTest, ReadsFoldersPortsAndTokenFromTheEnvironment) {
  using Env = std::optional<std::string>;
  // In the Env fields, no value means the variable is unset, while "" means it is set but empty;
  // the table covers both because the reader must treat them alike.
  struct Case {
    const char* name;
    Env data, log, xdg, home, port, token;
    fs::path want_data, want_log;
    uint16_t want_port;
    std::string want_token;
  };
  const Env unset;
  const Case cases[] = {
      {"data folder set", "/d", unset, unset, "/h", unset, unset, "/d", "/d/runtime", 9001, ""},
      {"empty data folder is unset", "", unset, unset, "/h", unset, unset,
       "/h/.local/share/Orvanta", "/h/.local/share/Orvanta/runtime", 9001, ""},
      {"XDG data home wins over HOME", unset, unset, "/x", "/h", unset, unset, "/x/Orvanta",
       "/x/Orvanta/runtime", 9001, ""},
      {"relative XDG data home is ignored", unset, unset, "rel", "/h", unset, unset,
       "/h/.local/share/Orvanta", "/h/.local/share/Orvanta/runtime", 9001, ""},
      {"log folder moves the logs", "/d", "/logs", unset, "/h", unset, unset, "/d", "/logs", 9001, ""},
      {"empty log folder is unset", "/d", "", unset, "/h", unset, unset, "/d", "/d/runtime", 9001, ""},
      {"plus sign accepted", "/d", unset, unset, "/h", "+9101", unset, "/d", "/d/runtime", 9101, ""},
      {"leading blank gives default", "/d", unset, unset, "/h", " 9101", unset, "/d", "/d/runtime", 9001, ""},
      {"two plus signs", "/d", unset, unset, "/h", "++9101", unset, "/d", "/d/runtime", 9001, ""},
      {"zero", "/d", unset, unset, "/h", "0", unset, "/d", "/d/runtime", 9001, ""},
      {"highest port", "/d", unset, unset, "/h", "65535", unset, "/d", "/d/runtime", 65535, ""},
      {"above range", "/d", unset, unset, "/h", "65536", unset, "/d", "/d/runtime", 9001, ""},
      {"leading zeros", "/d", unset, unset, "/h", "+0009101", unset, "/d", "/d/runtime", 9101, ""},
      {"zeros alone", "/d", unset, unset, "/h", "00000", unset, "/d", "/d/runtime", 9001, ""},
      {"above range after zeros", "/d", unset, unset, "/h", "00065536", unset, "/d", "/d/runtime", 9001, ""},
      {"trailing letter", "/d", unset, unset, "/h", "9101a", unset, "/d", "/d/runtime", 9001, ""},
      {"empty port", "/d", unset, unset, "/h", "", unset, "/d", "/d/runtime", 9001, ""},
      {"token trimmed", "/d", unset, unset, "/h", unset, "  tok-en_1\n", "/d", "/d/runtime", 9001, "tok-en_1"},
      {"token not UTF-8", "/d", unset, unset, "/h", unset, "ab\xff", "/d", "/d/runtime", 9001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    // Every variable the reader consults is set or cleared in each round, so neither the caller's
    // shell nor an earlier case can influence the result.
    env.set("ORVANTA_APP_DATA_DIR", c.data)
        .set("ORVANTA_LOG_DIR", c.log)
        .set("XDG_DATA_HOME", c.xdg)
        .set("HOME", c.home)
        .set("ORVANTA_INPROC_PORT", c.port)
        .set("ORVANTA_PYTHON_FALLBACK_PORT", c.port)
        .set("ORVANTA_LOCAL_HISTORY_TOKEN", c.token);
    const RuntimeEnv got = read_runtime_env("/res");
    EXPECT_EQ(got.resource_dir, "/res");
    EXPECT_EQ(got.app_data_dir, c.want_data);
    EXPECT_EQ(got.log_dir, c.want_log);
    EXPECT_EQ(got.inproc_port, c.want_port);
    // A wanted port of 9001 stands for "default used", so the second port must then show its own
    // default, 9000. A case that sets 9001 explicitly would not fit this rule.
    EXPECT_EQ(got.python_fallback_port, c.want_port == 9001 ? 9000 : c.want_port);
    EXPECT_EQ(got.local_history_token, c.want_token);
    // Written out rather than taken from kAppVersion, so a version change has to be made here too.
    EXPECT_EQ(got.app_version, "0.1.67");
  }
}

TEST(RuntimeEnvTest, WithoutHomeTheUserDatabaseGivesTheDefaultFolder) {
  test::ScopedEnv env;
  // Both must be cleared: either one would be used before the user database is asked.
  env.set("HOME", std::nullopt).set("XDG_DATA_HOME", std::nullopt);
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') GTEST_SKIP() << "no user entry";
  EXPECT_EQ(default_app_data_dir(), fs::path(pw->pw_dir) / ".local/share/Orvanta");
}

TEST(LauncherLogTest, LinesCarryTagAndSecondsAndStayUnderTheDataFolder) {
  test::TempDir tmp;
  test::ScopedEnv env;
  // The log folder points elsewhere to show that the launcher log ignores it; the check below
  // expects that folder never to be created.
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string()).set("ORVANTA_LOG_DIR", (tmp.path() / "elsewhere").string());
  ASSERT_TRUE(launcher_log_append("first line"));
  // Line breaks and other control bytes of a text (a manifest's version, a
  // child's output) are escaped: one call is one line.
  ASSERT_TRUE(launcher_log_append("two\nparts\r[orvanta 0] \x01\x1b\x7f\tend"));
  const auto text = read_file(tmp.path() / "runtime" / "launcher.log");
  ASSERT_TRUE(text);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
  // "[orvanta <digits>] first line\n[orvanta <digits>] two\x0aparts...\n"
  std::vector<std::string> lines;
  // Only text closed by a line feed becomes an entry. An unfinished last line would be dropped
  // silently, which is why the final byte is checked separately.
  for (size_t start = 0, nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text->back(), '\n');
  for (int i : {0, 1}) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.rfind("[orvanta ", 0), 0u) << l;
    const size_t close = l.find("] ");
    ASSERT_NE(close, std::string::npos);
    // The opening "[orvanta " is 9 bytes long, so the digits start at index 9.
    const std::string secs = l.substr(9, close - 9);
    EXPECT_FALSE(secs.empty());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
    // Unix time in seconds passed this value in 2020; a zero or a time since boot would fail.
    EXPECT_GT(std::stoull(secs), 1'600'000'000u);
  }
  EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), "first line");
  // find() stops at the first "] ", which closes the real tag, so the imitation tag inside the
  // text is kept as plain content. Tab and delete are escaped as well.
  EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2), "two\\x0aparts\\x0d[orvanta 0] \\x01\\x1b\\x7f\\x09end");
}

// A line posted from the main thread (queued to the shared writer, never
// waited for) reads as the same line appended at once, and comes in order.
TEST(LauncherLogTest, PostedLinesReadAsAppendedOnesInTheirOrder) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string());
  // The samples cover text shaped like JSON, control bytes and a byte that is not UTF-8. "last"
  // must stay at the end, because the wait below looks for it.
  const std::string texts[] = {"{\"looks\":\"like an object\"}", "two\nparts\x01", "caf\xE9", "last"};
  for (const std::string& t : texts) ASSERT_TRUE(launcher_log_post(t));
  const fs::path log = tmp.path() / "runtime" / "launcher.log";
  std::string text;
  // Polls for the writer to catch up, with up to 10,000 sleeps of 1 ms, roughly ten seconds. A
  // file that does not exist yet reads as empty text.
  for (int i = 0; i < 10'000 && !text.ends_with("] last\n"); ++i) {
    text = read_file(log).value_or("");
    if (!text.ends_with("] last\n")) ::usleep(1'000);
  }
  // This must follow the wait: a direct append could otherwise land between queued lines. The file
  // then holds four posted lines followed by the same four appended, so line i pairs with line i +
  // 4.
  for (const std::string& t : texts) ASSERT_TRUE(launcher_log_append(t));
  text = read_file(log).value_or("");
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string l = text.substr(start, nl - start);
    // The tag is cut off because the two writes of a text may fall in different seconds.
    lines.push_back(l.substr(l.find("] ") + 2));
  }
  ASSERT_EQ(lines.size(), 2 * std::size(texts)) << text;
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(lines[i], lines[i + std::size(texts)]) << i;
  EXPECT_EQ(lines[0], "{\"looks\":\"like an object\"}") << "no writer members added";
}

// Lines quote paths and other processes' texts: bytes that are not UTF-8 are
// written replaced, each maximal ill-formed subsequence as one U+FFFD.
TEST(LauncherLogTest, TextThatIsNotUtf8IsWrittenReplaced) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string());
  // E9 lacks its continuation bytes and gives one U+FFFD; E2 82 is a cut-off three-byte sequence
  // and also gives one, not two. The space after \x82 matters, since the "e" of "end" would
  // otherwise be read as another hex digit.
  ASSERT_TRUE(launcher_log_append("python=/opt/caf\xE9/bin \xE2\x82 end"));
  const auto text = read_file(tmp.path() / "runtime" / "launcher.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("] python=/opt/caf\xEF\xBF\xBD/bin \xEF\xBF\xBD end\n")) << *text;
}

TEST(FrontEndFolderTest, FirstCandidateWithTheSidecarScriptWins) {
  struct Case {
    const char* name;
    bool in_data_app, in_cwd;
    bool script_is_folder;
    const char* want;  // "data", "cwd" or "" (nothing found)
  };
  const Case cases[] = {
      {"data app folder", true, false, false, "data"},
      {"working folder", false, true, false, "cwd"},
      {"data app folder before the working folder", true, true, false, "data"},
      {"a folder named like the script does not count", false, true, true, ""},
      {"nowhere", false, false, false, ""},
  };
  // The working folder belongs to the process, so it is saved here and restored right after the
  // search, before an assertion can leave the test.
  const fs::path saved_cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("ORVANTA_APP_DATA_DIR", (tmp.path() / "data").string());
    // A failed ASSERT_TRUE returns from the lambda only, not from the test, and requires that the
    // lambda return nothing.
    auto plant = [&](const fs::path& base) {
      const fs::path dir = base / "charting_library-master-main";
      fs::create_directories(dir);
      if (c.script_is_folder) {
        // A folder of this name passes stat but is not a regular file, so the candidate must be
        // refused.
        fs::create_directory(dir / "pytdx_sidecar.py");
      } else {
        ASSERT_TRUE(write_new_private_file(dir / "pytdx_sidecar.py", "", false));
      }
    };
    fs::create_directories(tmp.path() / "cwd");
    if (c.in_data_app) plant(tmp.path() / "data" / "app");
    if (c.in_cwd) plant(tmp.path() / "cwd");
    fs::current_path(tmp.path() / "cwd");
    // Folders around the test program are searched earlier, so the expected results also rely on
    // none of them holding a front-end folder.
    const auto found = front_end_folder_locate();
    fs::current_path(saved_cwd);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(found) << *found;
    } else {
      const fs::path base = std::string(c.want) == "data" ? tmp.path() / "data" / "app" : tmp.path() / "cwd";
      ASSERT_TRUE(found);
      // The working folder is reported with links resolved while the temporary path may run
      // through one, so both sides are resolved before comparing.
      EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(base / "charting_library-master-main"));
    }
  }
}

}  // namespace
}  // namespace orv
