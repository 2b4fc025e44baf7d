// Runs a command (the test run) as a child subreaper, so that every process
// the run leaves behind is adopted here rather than by init. When the command
// has ended, each of its descendants still alive is named, ended (SIGTERM,
// then SIGKILL) and the run fails.
//
// The run gets folders of its own: a fresh private folder under $TMPDIR (else
// /tmp) holds the run's home (HOME and the XDG data, config, cache and state
// folders inside it), its XDG_RUNTIME_DIR and its TMPDIR, and the settings
// that name the user's data folder (ORVANTA_APP_DATA_DIR, ORVANTA_LOG_DIR) are
// unset, so no test reaches the user's own. Once the run's processes are gone,
// whatever is left in those folders is named and the folder is removed; the
// run fails for what it left in the home or the runtime folder.
//
//   run_and_reap <program> [arguments...]
//
// Exit status: the command's own when it failed (128 + the signal that ended
// it); 1 when it passed but left a process running or a file in its home or
// runtime folder; 2 when it could not be run as asked.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process_table.hpp"

namespace {

using orv::test::ProcessRow;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_command = -1;

// A stop asked of this program is passed on to the run, which then ends the
// way it ends on that signal; the check still follows.
void pass_on(int sig) {
  if (g_command > 0) ::kill(g_command, sig);
}

// Reaps every ended child (the command's orphans adopted here) without waiting.
void reap_ended() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// The descendants of this process that have not ended.
std::vector<ProcessRow> alive_descendants() {
  std::vector<ProcessRow> alive;
  for (ProcessRow& row : orv::test::descendants(orv::test::process_table(), ::getpid())) {
    if (row.state != 'Z') alive.push_back(std::move(row));
  }
  return alive;
}

// Waits up to `limit` for every descendant to end, reaping those adopted
// here; the ones still alive then.
std::vector<ProcessRow> settle(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    reap_ended();
    std::vector<ProcessRow> alive = alive_descendants();
    if (alive.empty() || Clock::now() >= until) return alive;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace fs = std::filesystem;

// The run's folders: <run>/home, <run>/runtime and <run>/tmp.
struct RunFolders {
  fs::path run;
  fs::path home() const { return run / "home"; }
  fs::path runtime() const { return run / "runtime"; }
  fs::path tmp() const { return run / "tmp"; }
};

// Makes the run's folders (0700) and points this process's environment, which
// the command inherits, at them; false with the reason on standard error.
bool make_run_folders(RunFolders& out) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-test-run-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "run_and_reap: cannot make the run's folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    return false;
  }
  out.run = pattern;
  std::error_code ec;
  for (const fs::path& p : {out.home(), out.runtime(), out.tmp()}) {
    fs::create_directory(p, ec);
    if (!ec) fs::permissions(p, fs::perms::owner_all, ec);
    if (ec) {
      std::fprintf(stderr, "run_and_reap: cannot make %s: %s\n", p.c_str(), ec.message().c_str());
      return false;
    }
  }
  const std::pair<const char*, fs::path> settings[] = {
      {"HOME", out.home()},
      {"XDG_DATA_HOME", out.home() / ".local" / "share"},
      {"XDG_CONFIG_HOME", out.home() / ".config"},
      {"XDG_CACHE_HOME", out.home() / ".cache"},
      {"XDG_STATE_HOME", out.home() / ".local" / "state"},
      {"XDG_RUNTIME_DIR", out.runtime()},
      {"TMPDIR", out.tmp()},
  };
  for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
  ::unsetenv("ORVANTA_APP_DATA_DIR");
  ::unsetenv("ORVANTA_LOG_DIR");
  return true;
}

// What the run left, named relative to the run's folder: each file and empty
// folder below the home and each entry of the runtime folder (`temporary`
// false), or each entry of the temporary folder (true), a folder with a few of
// its files, which tell whose it is.
std::vector<std::string> left_in(const RunFolders& f, bool temporary) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!temporary) {
    for (auto it = fs::recursive_directory_iterator(f.home(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec) || fs::is_empty(it->path(), entry_ec))
        out.push_back(fs::relative(it->path(), f.run, entry_ec).string());
    }
    ec.clear();
  }
  for (const auto& e : fs::directory_iterator(temporary ? f.tmp() : f.runtime(), ec)) {
    std::string line = fs::relative(e.path(), f.run, ec).string();
    std::string files;
    int shown = 0;
    for (auto it = fs::recursive_directory_iterator(e.path(), ec);
         !ec && it != fs::recursive_directory_iterator() && shown < 4; it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec)) continue;
      files += (shown++ ? ", " : "") + fs::relative(it->path(), e.path(), entry_ec).string();
    }
    ec.clear();
    if (!files.empty()) line += " (" + files + ")";
    out.push_back(std::move(line));
  }
  return out;
}

void print_left(const char* where, const std::vector<std::string>& left, const fs::path& run) {
  std::fprintf(stderr, "run_and_reap: the run left %zu entr%s in its %s (%s, now removed):\n", left.size(),
               left.size() == 1 ? "y" : "ies", where, run.c_str());
  constexpr std::size_t kShown = 40;
  for (std::size_t i = 0; i < left.size() && i < kShown; ++i)
    std::fprintf(stderr, "run_and_reap:   %s\n", left[i].c_str());
  if (left.size() > kShown) std::fprintf(stderr, "run_and_reap:   and %zu more\n", left.size() - kShown);
}

// Names what the run left in its folders and removes them all; false when
// anything was left in the home or the runtime folder, which outside a test
// run are the user's own. What is left in the temporary folder is named
// only: a web view's helper processes, which end after their test process,
// may still write into a test's folder there.
bool check_and_remove(const RunFolders& f) {
  const std::vector<std::string> reached = left_in(f, false), temporary = left_in(f, true);
  std::error_code ec;
  fs::remove_all(f.run, ec);
  if (ec) std::fprintf(stderr, "run_and_reap: cannot remove %s: %s\n", f.run.c_str(), ec.message().c_str());
  if (!temporary.empty()) print_left("temporary folder", temporary, f.run);
  if (!reached.empty()) print_left("home and runtime folders", reached, f.run);
  return reached.empty();
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_and_reap <program> [arguments...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "run_and_reap: cannot become a child subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction pass{};
  pass.sa_handler = pass_on;
  ::sigemptyset(&pass.sa_mask);
  pass.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &pass, nullptr);
  ::sigaction(SIGHUP, &pass, nullptr);
  // A terminal's interrupt reaches the run by itself; this program stays to check.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);

  RunFolders folders;
  if (!make_run_folders(folders)) {
    std::error_code ec;
    if (!folders.run.empty()) fs::remove_all(folders.run, ec);
    return 2;
  }

  const pid_t command = ::fork();
  if (command < 0) {
    std::fprintf(stderr, "run_and_reap: fork failed: %s\n", std::strerror(errno));
    std::error_code ec;
    fs::remove_all(folders.run, ec);
    return 2;
  }
  if (command == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "run_and_reap: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_command = command;
  int command_status = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == command) {
      command_status = status;
      break;
    }
    if (ended < 0 && errno != EINTR) {
      command_status = W_EXITCODE(2, 0);
      break;
    }
    // Otherwise an adopted orphan ended during the run: nothing is left of it.
  }
  g_command = -1;

  // Children that the run's own processes had bound to themselves may still
  // be ending: a moment is given for that.
  const std::vector<ProcessRow> left = settle(std::chrono::seconds(3));
  int code = status_code(command_status);
  if (left.empty()) {
    std::printf("run_and_reap: no process of the run left running\n");
    if (check_and_remove(folders)) {
      std::printf("run_and_reap: nothing of the run left in its home and runtime folders\n");
      return code;
    }
    std::fprintf(stderr, "run_and_reap: the run fails for what it left in its home and runtime folders\n");
    return code != 0 ? code : 1;
  }
  std::fprintf(stderr, "run_and_reap: %zu process%s of the run still running after it ended:\n", left.size(),
               left.size() == 1 ? "" : "es");
  for (const ProcessRow& row : left) {
    std::fprintf(stderr, "run_and_reap:   pid %d (%s): %s\n", static_cast<int>(row.pid), row.name.c_str(),
                 orv::test::process_command_line(row.pid).c_str());
  }
  for (const ProcessRow& row : left) ::kill(row.pid, SIGTERM);
  // Ending a parent hands its children to this process, so each round looks again.
  std::vector<ProcessRow> rest = settle(std::chrono::seconds(2));
  for (int round = 0; round < 5 && !rest.empty(); ++round) {
    for (const ProcessRow& row : rest) ::kill(row.pid, SIGKILL);
    rest = settle(std::chrono::seconds(1));
  }
  for (const ProcessRow& row : rest) {
    std::fprintf(stderr, "run_and_reap:   pid %d (%s) could not be ended\n", static_cast<int>(row.pid),
                 row.name.c_str());
  }
  check_and_remove(folders);
  std::fprintf(stderr, "run_and_reap: the run fails for the process%s left running\n", left.size() == 1 ? "" : "es");
  return code != 0 ? code : 1;
}
