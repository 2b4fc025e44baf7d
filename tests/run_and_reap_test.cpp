// The test run's wrapper as a program: the run gets a home, a runtime folder
// and a temporary folder of its own and none of the user's data-folder
// settings; it names what the run leaves in them, fails for what it leaves in
// the home or the runtime folder, and removes them all.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

TEST(RunAndReap, GivesTheRunFoldersOfItsOwnAndFailsOnWhatItLeavesThere) {
  struct Case {
    const char* name;
    const char* leaves;  // shell commands run inside the run
    int status;
    const char* named;   // the entry the report names, or nullptr
  };
  const Case cases[] = {
      {"nothing left", "", 0, nullptr},
      {"a failing run that leaves nothing", "exit 3", 3, nullptr},
      {"a log in the home's data folder",
       "mkdir -p \"$XDG_DATA_HOME/Orvanta/runtime\" && echo x > \"$XDG_DATA_HOME/Orvanta/runtime/native_proxy.log\"",
       1, "home/.local/share/Orvanta/runtime/native_proxy.log"},
      {"a file under HOME", "echo x > \"$HOME/.npmrc\"", 1, "home/.npmrc"},
      // Named and removed; not a failure: a web view's helpers may still write there.
      {"a temporary folder", "mkdir \"$TMPDIR/orv-test-left\" && echo key > \"$TMPDIR/orv-test-left/ca.key\"", 0,
       "tmp/orv-test-left (ca.key)"},
      {"a socket folder", "mkdir \"$XDG_RUNTIME_DIR/bus\"", 1, "runtime/bus"},
      {"a failing run that also leaves a file", "echo x > \"$HOME/x\"; exit 4", 4, "home/x"},
  };
  test::TempDir dir;
  const fs::path wrapper = test::binary_dir() / "run_and_reap";
  ASSERT_TRUE(fs::exists(wrapper)) << wrapper;
  test::ScopedEnv env;
  // The run's folder is made in this test's own folder.
  env.set("TMPDIR", dir.path().string());
  env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "user-data").string());
  env.set("ORVANTA_LOG_DIR", (dir.path() / "user-logs").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = dir.path() / "run.sh", seen = dir.path() / "seen", err = dir.path() / "err";
    {
      std::ofstream out(script);
      // The run writes nothing unless each of its folders lies in this test's
      // folder (a wrapper that gave it the user's own would be written into).
      out << "for f in \"$HOME\" \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\" \"$TMPDIR\"; do case \"$f\" in '"
          << dir.path().string() << "'/orv-test-run-*/*) ;; *) exit 90 ;; esac; done\n";
      // What the run sees: its folders, whether its home starts empty, the
      // data-folder settings it inherited.
      out << "{ echo \"$HOME\"; echo \"$XDG_DATA_HOME\"; echo \"$XDG_CONFIG_HOME\"; echo \"$XDG_CACHE_HOME\";"
             " echo \"$XDG_RUNTIME_DIR\"; echo \"$TMPDIR\"; ls -A \"$HOME\" | wc -l;"
             " echo \"${ORVANTA_APP_DATA_DIR-unset}\"; echo \"${ORVANTA_LOG_DIR-unset}\"; } > '"
          << seen.string() << "'\n"
          << c.leaves << "\n";
    }
    const std::string command =
        "'" + wrapper.string() + "' sh '" + script.string() + "' > /dev/null 2> '" + err.string() + "'";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << test::read_file_or_empty(err);

    std::ifstream in(seen);
    std::string home, data, config, cache, runtime, tmp, home_entries, app_data, log_dir;
    for (std::string* line : {&home, &data, &config, &cache, &runtime, &tmp, &home_entries, &app_data, &log_dir})
      std::getline(in, *line);
    const fs::path run = fs::path(home).parent_path();
    EXPECT_TRUE(fs::path(home).filename() == "home" && run.filename().string().starts_with("orv-test-run-")) << home;
    EXPECT_NE(home, std::getenv("HOME") ? std::getenv("HOME") : "");
    EXPECT_EQ(data, home + "/.local/share");
    EXPECT_EQ(config, home + "/.config");
    EXPECT_EQ(cache, home + "/.cache");
    EXPECT_EQ(runtime, (run / "runtime").string());
    EXPECT_EQ(tmp, (run / "tmp").string());
    EXPECT_EQ(home_entries, "0");
    EXPECT_EQ(app_data, "unset");
    EXPECT_EQ(log_dir, "unset");
    EXPECT_FALSE(fs::exists(run)) << "the run's folder stays: " << run;
    const std::string report = test::read_file_or_empty(err);
    if (c.named) {
      EXPECT_NE(report.find("run_and_reap:   " + std::string(c.named) + "\n"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("left"), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace orv
