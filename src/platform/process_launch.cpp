#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace orv::proc {

namespace {

std::unexpected<Error> spawn_error(int err) {
  return fail("spawn_failed", os_error(err).message);
}

// The program path of argv[0]: as given when it names a folder, else the
// first executable match in PATH. Looked up before vfork: the child only makes
// system calls.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

// The child's side of spawn_process, between vfork and exec: system calls
// only, nothing written to the memory it shares with the parent. Reports
// errno through `report` when it cannot go on.
[[noreturn]] void exec_child(const LaunchSpec& spec, const char* program, char* const* argv, char* const* envp,
                             const char* out_path, int out_flags, pid_t parent, int report) {
  auto give_up = [report] [[noreturn]] () {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (spec.new_session) ::setsid();
  if (spec.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) give_up();
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  // Descriptors of ours that are to become 1 and 2 are moved above 2 first,
  // so that setting up one never closes the other.
  int out_fd = spec.stdout_fd >= 0 ? ::fcntl(spec.stdout_fd, F_DUPFD_CLOEXEC, 3) : -1;
  int err_fd = spec.stderr_fd >= 0 ? ::fcntl(spec.stderr_fd, F_DUPFD_CLOEXEC, 3) : -1;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, 0) < 0) give_up();
  if (out_fd < 0) {
    out_fd = ::open(out_path, out_flags | O_CLOEXEC, 0600);
    if (out_fd < 0) give_up();
  }
  if (::dup2(out_fd, 1) < 0) give_up();
  if (::dup2(err_fd >= 0 ? err_fd : out_fd, 2) < 0) give_up();
  // A descriptor that landed on 0..2 itself (ours were closed) keeps close-on-exec.
  for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) give_up();
  if (spec.umask) ::umask(*spec.umask);
  // Nothing of ours but 0, 1, 2 (and the report pipe, closed by exec).
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  ::execve(program, argv, envp);
  give_up();
}

// spawn_process on the calling thread.
Result<int> spawn_here(const LaunchSpec& spec) {
  const std::string program = resolve_program(spec.argv[0]);
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* const* env = spec.env.empty() ? environ : envp.data();
  const std::string out = spec.output.empty() ? std::string("/dev/null") : spec.output.string();
  const int out_flags = spec.output.empty() ? O_WRONLY : (O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("spawn_failed", last_os_error().message);
  const pid_t parent = ::getpid();
  // vfork: the child borrows this process's memory until its exec instead of
  // copying the page tables of a large process (what posix_spawn does too; it
  // cannot set the parent-death signal). Every signal stays blocked until the
  // child has reset the dispositions, so that no handler of ours runs in it.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(spec, program.c_str(), argv.data(), env, out.c_str(), out_flags, parent, report[1]);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return spawn_error(fork_errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return spawn_error(child_errno);
  }
  return static_cast<int>(pid);
}

// The one thread that starts the children tied to the life of the process:
// the kernel sends the parent-death signal when the spawning thread ends, so
// they are spawned by a thread that never ends. Callers hand it a spawn and
// wait for its outcome (the start, not the child). Created at the first such
// spawn and never destroyed (no destructor runs at exit); a child of a fork
// makes its own, since the thread does not survive the fork.
class ChildLauncher {
 public:
  // The launcher of this process; null when its thread cannot be created.
  static ChildLauncher* get() {
    std::lock_guard lock(create_mutex());
    if (instance() == nullptr) {
      auto* made = new ChildLauncher;
      try {
        std::thread(&ChildLauncher::loop, made).detach();
      } catch (const std::system_error&) {
        delete made;
        return nullptr;
      }
      instance() = made;
    }
    return instance();
  }

  Result<int> run(const LaunchSpec& spec) {
    Job job{&spec, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const LaunchSpec* spec;
    std::optional<Result<int>> result;
  };

  ChildLauncher() { (void)forgotten_at_fork(); }

  void loop() {
    // No signal is handled here: a stop signal meant for the process goes to
    // a thread that acts on it, and this one only ever spawns.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "child-launcher");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<int> spawned = spawn_here(*job->spec);
      lock.lock();
      job->result = std::move(spawned);
      done_.notify_all();
    }
  }

  static ChildLauncher*& instance() {
    static ChildLauncher* launcher = nullptr;
    return launcher;
  }
  static std::mutex& create_mutex() {
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* mu = new (storage) std::mutex;
    return *mu;
  }
  // In the child of a fork the launcher's thread is gone and a lock may have
  // been held by a thread that no longer exists: both start afresh there.
  static bool forgotten_at_fork() {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, [] {
      instance() = nullptr;
      new (&create_mutex()) std::mutex;
    }) == 0;
    return installed;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
};

}  // namespace

Result<int> spawn_process(const LaunchSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail("spawn_failed", "no program given");
  if (!spec.end_with_parent) return spawn_here(spec);
  ChildLauncher* launcher = ChildLauncher::get();
  if (launcher == nullptr) return fail("spawn_failed", "the thread that starts children cannot be created");
  return launcher->run(spec);
}

Result<std::optional<int>> reap_child_by(int pid, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  const auto left_ms = [&] {
    return std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count(), 0, 60'000);
  };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto close_fd = [&] {
    if (pidfd >= 0) ::close(pidfd);
  };
  // The descriptor said the child ended, but the last look did not hand it back.
  bool ended_unreaped = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      close_fd();
      return status;
    }
    if (r < 0 && errno != EINTR) {
      const bool gone = errno == ECHILD;
      close_fd();
      return gone ? fail("not_a_child", "process " + std::to_string(pid) + " is no child of this one")
                  : fail("wait_failed", last_os_error().message);
    }
    const long long left = left_ms();
    if (left <= 0) {
      close_fd();
      return std::optional<int>{};
    }
    // Without a descriptor, or once it said the child ended but the child was
    // not handed back (a tracer holds it), the next look waits a little. Right
    // after it says so the child is looked for at once.
    if (pidfd < 0 || ended_unreaped) {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left_ms(), ended_unreaped ? 20 : 5) * 1000));
      continue;
    }
    pollfd p{pidfd, POLLIN, 0};
    ended_unreaped = ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
}

Result<ExitStatus> run_and_wait(const LaunchSpec& spec, std::chrono::milliseconds limit,
                                const std::atomic<bool>* stop) {
  auto spawned = spawn_process(spec);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  // With a stop flag, the wait is taken in slices so that a stop is seen
  // within one of them.
  constexpr std::chrono::milliseconds kStopSlice{50};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  Result<std::optional<int>> reaped = std::optional<int>{};
  for (;;) {
    auto until = deadline;
    if (stop) until = std::min(deadline, std::chrono::steady_clock::now() + kStopSlice);
    reaped = reap_child_by(pid, until);
    if (!reaped || reaped->has_value() || stopped() || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!reaped) return fail("spawn_failed", reaped.error().message);
  const bool ended = reaped->has_value();
  if (!ended) {
    const bool by_stop = stopped();
    ::kill(spec.new_session ? -pid : pid, SIGKILL);  // a session leader leads its group
    // A killed child is handed back at once, unless a tracer holds it or it
    // is stuck in an uninterruptible wait: it is asked for at most 3 s, then
    // left (a zombie until it is handed back).
    reaped = reap_child_by(pid, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (!reaped) return fail("spawn_failed", reaped.error().message);
    const std::string why =
        by_stop ? std::string("the caller stopped") : "the program did not end within " + std::to_string(limit.count()) + " ms";
    const std::string code = by_stop ? "cancelled" : "timed_out";
    if (!reaped->has_value()) return fail(code, why + " and was stopped, but not handed back within 3 s");
    return fail(code, why + " and was stopped");
  }
  const int status = **reaped;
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
