#include "update_platform/update_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake_window_shell.hpp"
#include "platform/private_files.hpp"
#include "platform/process_launch.hpp"
#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv::update {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ShellSingleQuote, QuotesAndEscapesQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"/opt/orvanta", "'/opt/orvanta'"},
      {"/home/O'Brien/x", "'/home/O'\\''Brien/x'"},
      {"a\"b\\c $HOME `x`", "'a\"b\\c $HOME `x`'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_single_quote(std::string_view(c.in)), c.out);
  EXPECT_EQ(shell_single_quote(fs::path("/tmp/a\xff" "b")), "'/tmp/a\xEF\xBF\xBD" "b'");
}

TEST(CurrentInstallPrefix, TheProgramsOwnLayoutAndNoSharedPrefix) {
  test::TempDir dir;
  // As the program is installed and runs: the window shell module beside it.
  const fs::path installed = dir.path() / "installed";
  write_text(installed / "bin" / "orvanta", "");
  write_text(installed / "bin" / "orvanta-gtk-shell.so", "");
  write_text(installed / "share" / "orvanta" / "charting_library-master-main" / "index.html", "");
  const fs::path headless = dir.path() / "headless";  // the service alone, no window module
  write_text(headless / "bin" / "orvanta", "");
  fs::create_directories(headless / "share" / "orvanta");
  const fs::path shared = dir.path() / "shared";  // like /usr: other programs beside ours
  write_text(shared / "bin" / "orvanta", "");
  write_text(shared / "bin" / "ls", "");
  fs::create_directories(shared / "share" / "orvanta");
  const fs::path local = dir.path() / "local";  // like /usr/local: only ours in bin/, other folders beside
  write_text(local / "bin" / "orvanta", "");
  fs::create_directories(local / "share" / "orvanta");
  fs::create_directories(local / "lib" / "python3");
  const fs::path shared_share = dir.path() / "sharedshare";  // other packages' data beside ours
  write_text(shared_share / "bin" / "orvanta", "");
  fs::create_directories(shared_share / "share" / "orvanta");
  fs::create_directories(shared_share / "share" / "man");
  const fs::path no_share = dir.path() / "noshare";
  write_text(no_share / "bin" / "orvanta", "");
  const fs::path build = dir.path() / "build";  // a build tree: no bin/ folder
  write_text(build / "orvanta", "");
  write_text(build / "orvanta-gtk-shell.so", "");

  struct Case {
    fs::path exe;
    std::optional<fs::path> prefix;
  } cases[] = {
      {installed / "bin" / "orvanta", installed},
      {headless / "bin" / "orvanta", headless},
      {shared / "bin" / "orvanta", std::nullopt},
      {local / "bin" / "orvanta", std::nullopt},
      {shared_share / "bin" / "orvanta", std::nullopt},
      {no_share / "bin" / "orvanta", std::nullopt},
      {build / "orvanta", std::nullopt},
      {installed / "bin" / "orvanta-gtk-shell.so", std::nullopt},
      {"/bin/orvanta", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(current_install_prefix(c.exe), c.prefix) << c.exe;
}

// The script, run directly without elevation, replaces the destination whole,
// even when its path holds a quote, and logs its start and end.
TEST(InstallScript, ReplacesTheDestinationWhole) {
  test::TempDir dir;
  const fs::path src = dir.path() / "update" / "extract" / "orvanta";
  write_text(src / "bin" / "orvanta", "new");
  write_text(src / "share" / "orvanta" / "VERSION", "0.1.68");
  const fs::path dst = dir.path() / "O'Brien \"apps\"" / "orvanta";
  write_text(dst / "bin" / "orvanta", "old");
  write_text(dst / "share" / "orvanta" / "stale", "x");
  const fs::path log = dir.path() / "runtime" / "updater-install.log";
  const fs::path script = dir.path() / "update" / "install-update.sh";
  ASSERT_TRUE(write_new_private_file(script, install_script_text(src, dst, log), false));

  auto r = proc::run_and_wait({{"/bin/bash", script.string()}, dir.path() / "out.txt", false}, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << read_file(dir.path() / "out.txt").value_or("");
  EXPECT_EQ(read_file(dst / "bin" / "orvanta").value_or(""), "new");
  EXPECT_EQ(read_file(dst / "share" / "orvanta" / "VERSION").value_or(""), "0.1.68");
  EXPECT_FALSE(fs::exists(dst / "share" / "orvanta" / "stale"));
  EXPECT_FALSE(fs::exists(dst.string() + ".old"));
  EXPECT_FALSE(fs::exists(dst.string() + ".tmp"));
  EXPECT_TRUE(fs::exists(src / "bin" / "orvanta")) << "the update folder is left alone";
  const std::string text = read_file(log).value_or("");
  EXPECT_NE(text.find("updater helper start src=" + src.string() + " dst=" + dst.string()), std::string::npos) << text;
  EXPECT_NE(text.find("updater helper done"), std::string::npos) << text;
}

// The script waits while the destination's own executable runs (here a copy
// of sleep that ends after half a second) and swaps only after it has ended.
TEST(InstallScript, WaitsForTheDestinationsExecutable) {
  test::TempDir dir;
  const fs::path src = dir.path() / "extract" / "orvanta";
  write_text(src / "bin" / "orvanta", "new");
  const fs::path dst = dir.path() / "apps" / "orvanta";
  fs::create_directories(dst / "bin");
  fs::copy_file("/bin/sleep", dst / "bin" / "orvanta");
  fs::permissions(dst / "bin" / "orvanta", fs::perms::owner_all);
  const fs::path script = dir.path() / "install-update.sh";
  ASSERT_TRUE(write_new_private_file(script, install_script_text(src, dst, dir.path() / "install.log"), false));

  auto running = test::ChildProcess::spawn({(dst / "bin" / "orvanta").string(), "0.5"});
  ASSERT_TRUE(running.running());
  auto r = proc::run_and_wait({{"/bin/bash", script.string()}, {}, false}, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(running.running()) << "the swap came before the running program had ended";
  EXPECT_EQ(read_file(dst / "bin" / "orvanta").value_or(""), "new");
}

// The script ends up running as root, and its log sits in the user's data
// folder: a link planted at the log's name is not followed (what it points
// at stays as it was), a pipe there is not waited on, and either way the
// install goes on without the log.
TEST(InstallScript, ALinkOrAPipeAtTheLogsNameIsLeftAlone) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe without a reader" : "a link to a file elsewhere");
    test::TempDir dir;
    const fs::path src = dir.path() / "extract" / "orvanta";
    write_text(src / "bin" / "orvanta", "new");
    const fs::path dst = dir.path() / "apps" / "orvanta";
    write_text(dst / "bin" / "orvanta", "old");
    const fs::path outside = dir.path() / "elsewhere" / "kept.txt";
    write_text(outside, "kept\n");
    const fs::path log = dir.path() / "runtime" / "updater-install.log";
    fs::create_directories(log.parent_path());
    if (pipe) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, log);
    }
    const fs::path script = dir.path() / "install-update.sh";
    ASSERT_TRUE(write_new_private_file(script, install_script_text(src, dst, log), false));

    auto r = proc::run_and_wait({{"/bin/bash", script.string()}, dir.path() / "out.txt", false},
                                std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success) << read_file(dir.path() / "out.txt").value_or("");
    EXPECT_EQ(read_file(outside).value_or(""), "kept\n");
    EXPECT_EQ(pipe ? fs::is_fifo(log) : fs::is_symlink(log), true);
    EXPECT_EQ(read_file(dst / "bin" / "orvanta").value_or(""), "new");
  }
}

TEST(InstallScript, FailureKeepsTheOldFolder) {
  test::TempDir dir;
  const fs::path dst = dir.path() / "apps" / "orvanta";
  write_text(dst / "bin" / "orvanta", "old");
  const fs::path script = dir.path() / "install-update.sh";
  ASSERT_TRUE(write_new_private_file(
      script, install_script_text(dir.path() / "missing", dst, dir.path() / "install.log"), false));
  auto r = proc::run_and_wait({{"/bin/bash", script.string()}, {}, false}, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(read_file(dst / "bin" / "orvanta").value_or(""), "old");
}

TEST(RestartAfterInstall, AsksTheShellToExitWithZero) {
  shell::FakeWindowShell shell;
  std::vector<std::string> lines;
  restart_after_install(shell, shell.main_thread_port(), std::chrono::milliseconds(0),
                        [&](std::string_view m) { lines.emplace_back(m); });
  EXPECT_EQ(lines, std::vector<std::string>{"restart_scheduled"});
  EXPECT_TRUE(shell.log.empty()) << "the exit waits for the delay on a worker";
  shell.drain();
  EXPECT_EQ(shell.log, std::vector<std::string>{"exit 0"});
  EXPECT_TRUE(shell.exited);
}

}  // namespace
}  // namespace orv::update
