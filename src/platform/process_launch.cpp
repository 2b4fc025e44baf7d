#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

extern char** environ;

namespace orv::proc {

namespace {

// Owns the attribute and file-action objects of one posix_spawn call.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::unexpected<Error> spawn_error(int err) {
  return fail("spawn_failed", os_error(err).message);
}

}  // namespace

Result<ExitStatus> run_and_wait(const LaunchSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail("spawn_failed", "no program given");

  SpawnSetup s;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return spawn_error(rc);
  s.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return spawn_error(rc);
  s.actions_ok = true;

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&s.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (int rc = posix_spawnattr_setflags(&s.attr, flags); rc != 0) return spawn_error(rc);

  const std::string out = spec.output.empty() ? std::string("/dev/null") : spec.output.string();
  const int out_flags = spec.output.empty() ? O_WRONLY : (O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, out.c_str(), out_flags, 0600);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return spawn_error(rc);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return spawn_error(rc);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("spawn_failed", last_os_error().message);
  }
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
    result.success = result.code == 0;
    result.description = "exit status: " + std::to_string(result.code);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.description = "signal: " + std::to_string(result.signal);
  } else {
    result.description = "unknown status: " + std::to_string(status);
  }
  return result;
}

}  // namespace orv::proc
