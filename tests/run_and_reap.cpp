// Runs a command (the test run) as a child subreaper, so that every process
// the run leaves behind is adopted here rather than by init. When the command
// has ended, each of its descendants still alive is named, ended (SIGTERM,
// then SIGKILL) and the run fails.
//
//   run_and_reap <program> [arguments...]
//
// Exit status: the command's own when it failed (128 + the signal that ended
// it); 1 when it passed but left a process running; 2 when it could not be
// run as asked.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

  const pid_t command = ::fork();
  if (command < 0) {
    std::fprintf(stderr, "run_and_reap: fork failed: %s\n", std::strerror(errno));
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
    return code;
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
  std::fprintf(stderr, "run_and_reap: the run fails for the process%s left running\n", left.size() == 1 ? "" : "es");
  return code != 0 ? code : 1;
}
