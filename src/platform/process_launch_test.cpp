#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/private_files.hpp"
#include "support/child_process.hpp"
#include "support/process_table.hpp"
#include "support/test_paths.hpp"

namespace orv::proc {
namespace {

// Far above what the quick programs of these tests take.
constexpr std::chrono::milliseconds kWaitLimit{20'000};

TEST(ProcessLaunch, ExitStatusesAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
    bool success;
    std::string description;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, true, true, "exit status: 0"},
      {{"sh", "-c", "exit 3"}, true, false, "exit status: 3"},
      {{"/bin/sh", "-c", "kill -9 $$"}, true, false, "signal: 9"},
      {{"/nonexistent/program"}, false, false, ""},
      {{}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = run_and_wait(LaunchSpec{c.argv, {}, false}, kWaitLimit);
    ASSERT_EQ(r.has_value(), c.started) << (c.argv.empty() ? "" : c.argv.back());
    if (!r) {
      EXPECT_EQ(r.error().code, "spawn_failed");
      continue;
    }
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->description, c.description);
  }
}

// Output is appended to the chosen file, standard input is empty, and a
// descriptor of ours without close-on-exec does not reach the child.
TEST(ProcessLaunch, WaitEndsAtItsLimitAndReapsTheChild) {
  test::TempDir tmp;
  const std::string pid_file = (tmp.path() / "pid").string();
  struct Case {
    const char* name;
    bool new_session;
    const char* script;  // writes the pid to signal, then outlives the limit
    bool stopped;        // the caller's stop flag is set while it waits (its limit far off)
  } cases[] = {
      {"plain child", false, "echo $$ > \"$0\"; exec sleep 5", false},
      {"session leader and its group", true, "sleep 5 & echo $! > \"$0\"; wait", false},
      {"plain child, stopped", false, "echo $$ > \"$0\"; exec sleep 60", true},
      {"session leader, stopped", true, "sleep 60 & echo $! > \"$0\"; wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    std::atomic<bool> stop{false};
    std::jthread stopper;
    if (c.stopped)
      stopper = std::jthread([&](std::stop_token done) {
        // Once the child runs (its pid written), the caller stops.
        while (!done.stop_requested() && !read_file(pid_file).value_or("").ends_with("\n")) ::usleep(10'000);
        stop = true;
      });
    auto r = run_and_wait(LaunchSpec{{"/bin/sh", "-c", c.script, pid_file}, {}, c.new_session},
                          c.stopped ? std::chrono::milliseconds(kWaitLimit) : std::chrono::milliseconds(300),
                          &stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.stopped ? "cancelled" : "timed_out");
    auto text = read_file(pid_file);
    ASSERT_TRUE(text.has_value());
    const pid_t pid = static_cast<pid_t>(std::stol(*text));
    // Ended: our child is reaped (no such process); a member of its group,
    // reaped by whoever adopted it, may still show as a zombie for a moment.
    auto ended = [&] {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      if (!c.new_session) return false;
      auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      return stat && stat->find(") Z ") != std::string::npos;
    };
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ended();
      if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

// A child that the kernel does not hand back after its SIGKILL (here one held
// by a tracer of its own; also one stuck in an uninterruptible wait) holds
// the wait after the kill no longer than its bound: the run still ends as
// timed out, the child left to be reaped once it is handed back.
TEST(ProcessLaunch, WaitAfterTheKillHasABoundForAChildNotHandedBack) {
  if (!test::program_available("python3")) GTEST_SKIP() << "no python3";
  test::TempDir tmp;
  const std::string ids = (tmp.path() / "ids").string();
  // Forks a tracer of itself, which writes both ids (and whether it holds the
  // child) and then outlives the test's patience.
  const char* script = R"PY(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
child = os.getpid()
r, w = os.pipe()
if os.fork() == 0:
    ok = libc.ptrace(ctypes.c_long(0x4206), ctypes.c_long(child), None, None) == 0
    with open(sys.argv[1] + ".part", "w") as f:
        f.write("%d %d %d" % (child, os.getpid(), 1 if ok else 0))
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    os.write(w, b"x")
    time.sleep(60)
    os._exit(0)
os.read(r, 1)
time.sleep(60)
)PY";
  std::optional<Result<ExitStatus>> result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = run_and_wait(LaunchSpec{{"python3", "-c", script, ids}, {}, false}, std::chrono::milliseconds(1500));
    done = true;
  });
  auto read_ids = [&]() -> std::optional<std::array<long, 3>> {
    auto text = read_file(ids);
    if (!text) return std::nullopt;
    std::array<long, 3> v{};
    if (std::sscanf(text->c_str(), "%ld %ld %ld", &v[0], &v[1], &v[2]) != 3) return std::nullopt;
    return v;
  };
  // The hang guard: far past the run's limit and the bound after the kill.
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    ended = done.load();
    if (!ended) ::usleep(10'000);
  }
  auto got = read_ids();
  if (got) ::kill(static_cast<pid_t>((*got)[1]), SIGKILL);  // lets the child go (and a hung wait)
  runner.join();
  ASSERT_TRUE(got.has_value()) << "the child did not start its tracer";
  if ((*got)[2] != 1) GTEST_SKIP() << "this system does not let a process trace its parent";
  EXPECT_TRUE(ended) << "the wait after the kill had no bound";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, "timed_out");
  // Handed back now that its tracer is gone: reaped here when the run left it.
  const pid_t child = static_cast<pid_t>((*got)[0]);
  for (int i = 0; i < 300 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
}

TEST(ProcessLaunch, OutputAppendsAndDescriptorsStayHome) {
  test::TempDir dir;
  const auto log = dir.path() / "out.log";
  ASSERT_TRUE(write_new_private_file(log, "before\n", false));
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);
  const std::string script = "echo out; echo err >&2; cat; if [ -e /proc/self/fd/" + std::to_string(leaked) +
                             " ]; then echo leaked; fi; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader";
  auto r = run_and_wait(LaunchSpec{{"/bin/bash", "-c", script}, log, true}, kWaitLimit);
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success);
  auto text = read_file(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "before\nout\nerr\nleader\n");
}

// Whatever this process blocks, ignores or catches, the child starts with an
// empty mask and default dispositions.
TEST(ProcessLaunch, ChildrenStartWithEmptyMaskAndDefaultDispositions) {
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  struct sigaction ignore{}, caught{}, old_pipe{}, old_hup{};
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = +[](int) {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &caught, &old_hup);
  test::TempDir dir;
  const auto log = dir.path() / "status.log";
  auto r = run_and_wait(LaunchSpec{{"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"}, log, false}, kWaitLimit);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  // Signals 32 and 33 are glibc's own (thread cancellation and set-id); its
  // sigaction refuses them, so a child inherits whatever the session that
  // started the tests left there, and glibc installs its handlers before use.
  const std::string text = read_file(log).value_or("");
  const auto at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  const unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16) & ~0x180000000ULL;
  EXPECT_EQ(text.substr(0, at), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(ignored, 0u) << text;
}

// Environment, working folder and handed descriptors.
TEST(ProcessLaunch, EnvironmentFolderAndHandedDescriptors) {
  test::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  LaunchSpec spec{{"sh", "-c", "echo \"$ONLY:$(pwd)\"; echo e >&2; env | wc -l"}, {}, false};
  spec.env = {"ONLY=x", "PATH=/usr/bin:/bin"};
  spec.cwd = dir.path();
  spec.stdout_fd = out[1];
  spec.stderr_fd = out[1];
  auto r = run_and_wait(spec, kWaitLimit);
  ::close(out[1]);
  ASSERT_TRUE(r) << r.error().message;
  std::string text(256, '\0');
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], text.data(), text.size()))));
  ::close(out[0]);
  // sh itself adds PWD (and maybe SHLVL, _) to what it was given.
  EXPECT_TRUE(text.starts_with("x:" + std::filesystem::canonical(dir.path()).string() + "\ne\n")) << text;

  // A mask of its own, whatever this process's is.
  const mode_t ours = ::umask(002);
  test::TempDir masks;
  LaunchSpec masked{{"/bin/sh", "-c", "umask > \"$0\"", (masks.path() / "own").string()}, {}, false};
  masked.umask = 077;
  LaunchSpec inherited{{"/bin/sh", "-c", "umask > \"$0\"", (masks.path() / "inherited").string()}, {}, false};
  ASSERT_TRUE(run_and_wait(masked, kWaitLimit));
  ASSERT_TRUE(run_and_wait(inherited, kWaitLimit));
  ::umask(ours);
  auto text_of = [](const std::filesystem::path& p) {
    return test::read_file_or_empty(p);
  };
  EXPECT_EQ(text_of(masks.path() / "own"), "0077\n");
  EXPECT_EQ(text_of(masks.path() / "inherited"), "0002\n");

  LaunchSpec missing_folder{{"/bin/true"}, {}, false};
  missing_folder.cwd = dir.path() / "absent";
  auto refused = spawn_process(missing_folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "spawn_failed");
}

// A child spawned to end with its parent gets SIGTERM when the parent dies,
// also by SIGKILL.
TEST(ProcessLaunch, EndWithParentSurvivesNoSigkillOfTheParent) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  const pid_t middle = test::fork_bound([&] {
    LaunchSpec spec{{"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, {}, false};
    spec.end_with_parent = true;
    if (!spawn_process(spec)) return 1;
    ::pause();
    return 0;
  });
  ASSERT_GE(middle, 0);
  pid_t grandchild = 0;
  for (int i = 0; i < 400 && grandchild == 0; ++i) {
    auto text = read_file(pid_file);
    if (text && text->ends_with("\n")) grandchild = std::stoi(*text);
    else ::usleep(5'000);
  }
  ASSERT_GT(grandchild, 0);
  ::kill(middle, SIGKILL);
  int status = 0;
  ::waitpid(middle, &status, 0);
  // The grandchild is re-parented to init (or a subreaper) and reaped there.
  EXPECT_TRUE(test::wait_process_ended(grandchild, std::chrono::seconds(2))) << "pid " << grandchild
                                                                             << " outlived its parent";
}

// The kernel ties the parent-death signal to the thread that spawns: a child
// tied to the life of the process outlives the thread that asked for it (a
// start-up thread, a worker), here a thread that ends right after the spawn.
TEST(ProcessLaunch, EndWithParentOutlivesTheThreadThatAskedForIt) {
  std::optional<Result<int>> spawned;
  pid_t asker = 0;
  std::thread([&] {
    asker = ::gettid();
    LaunchSpec spec{{"/bin/sleep", "60"}, {}, false};
    spec.end_with_parent = true;
    spawned = spawn_process(spec);
  }).join();
  ASSERT_TRUE(spawned && *spawned) << (spawned ? spawned->error().message : "no outcome");
  const pid_t child = **spawned;
  // Once the kernel no longer lists the asking thread, it has finished its
  // exit, and any death signal of its children has been sent.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(asker);
  for (int i = 0; i < 10'000 && std::filesystem::exists(task); ++i) ::usleep(1'000);
  ASSERT_FALSE(std::filesystem::exists(task));
  const auto row = test::read_process_row(child);
  const std::string status = test::read_proc_file("/proc/" + std::to_string(child) + "/status");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(row) << "the child was already gone";
  EXPECT_NE(row->state, 'Z') << "the child ended with the thread that spawned it";
  // A fatal signal shows as pending (SIGKILL to each thread) until it is acted on.
  EXPECT_NE(status.find("\nSigPnd:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nShdPnd:\t0000000000000000\n"), std::string::npos) << status;
}

}  // namespace
}  // namespace orv::proc
