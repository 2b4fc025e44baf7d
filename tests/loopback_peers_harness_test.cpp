// The peers on this machine and the raw TCP peers, driven through the hostile
// forms they can meet: the Python sidecar (its identity and health probes,
// the start-up probe, the forwarded routes, the key forward of the login
// window), the TDX quote servers, iwencai and the network probe. Each row
// checks that the call ends within its total deadline with its thread free
// again, that memory stays bounded, that the failure is reported and never
// taken for success, and that nothing of the peer reaches a reply header or
// a log unchecked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/sidecar_launch.hpp"
#include "desktop/sidecar_watchdog.hpp"
#include "support/child_process.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;

// How long a row waits for a call that should have ended by its own
// deadline before it calls it hung: far past every deadline, so that only a
// call without a bound reaches it.
constexpr auto kHangGuard = 15s;

// A child of this process whose end only a tracer may see: after SIGKILL it
// stays a zombie that waitpid() of its parent does not return until the
// tracer lets it go. It stands for every child that the kernel does not hand
// back at once (one stuck in an uninterruptible wait, one under a debugger).
class UnreapableChild {
 public:
  UnreapableChild() {
    child_ = test::fork_bound([] {
      for (;;) ::pause();
      return 0;
    });
    int ready[2];
    if (child_ <= 0 || ::pipe(ready) != 0) return;
    const pid_t traced = child_;
    const int write_end = ready[1];
    tracer_ = test::fork_bound([traced, write_end] {
      const char ok = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? '1' : '0';
      (void)!::write(write_end, &ok, 1);
      for (;;) ::pause();  // never waits on its tracee
      return 0;
    });
    ::close(ready[1]);
    char ok = '0';
    seized_ = tracer_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~UnreapableChild() {
    release();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      (void)::waitpid(child_, nullptr, 0);
    }
  }
  UnreapableChild(const UnreapableChild&) = delete;
  UnreapableChild& operator=(const UnreapableChild&) = delete;

  bool ready() const { return seized_; }
  pid_t pid() const { return child_; }
  // Ends the tracer: the zombie becomes its parent's to reap.
  void release() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGKILL);
    (void)::waitpid(tracer_, nullptr, 0);
    tracer_ = -1;
  }

 private:
  pid_t child_ = -1;
  pid_t tracer_ = -1;
  bool seized_ = false;
};

// Runs `call` on a thread of its own; true when it ended before the guard.
// The thread is joined either way (after `unstick` when it hung).
template <class Call, class Unstick>
bool ends_before_guard(Call call, Unstick unstick) {
  std::packaged_task<void()> task(std::move(call));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(kHangGuard) == std::future_status::ready;
  if (!ended) unstick();
  runner.join();
  return ended;
}

// ---- The sidecar child -----------------------------------------------------------

// Every way the desktop program ends a sidecar child has a bound, also for a
// child that the kernel does not hand back: the launch's kill after a failed
// handshake (and the interpreter check's) and the watchdog's stop.
TEST(LoopbackPeersHarness, EndingASidecarChildHasABoundWhenItIsNotHandedBack) {
  struct Row {
    const char* name;
    void (*end)(SidecarChild&);
  };
  const Row rows[] = {
      {"kill_and_reap", [](SidecarChild& c) { sidecar_kill_and_reap(c); }},
      {"stop_python_process", [](SidecarChild& c) { stop_python_process(c, "harness"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnreapableChild child;
    if (!child.ready()) GTEST_SKIP() << "this system does not let a test trace its own child";
    SidecarChild handle{child.pid(), std::nullopt};
    EXPECT_TRUE(ends_before_guard([&] { row.end(handle); }, [&] { child.release(); }))
        << row.name << " waited on the child without a bound";
    EXPECT_FALSE(handle.exit_status.has_value()) << "an exit it could not see is never recorded";
    child.release();
    // Once the child can be reaped, the helpers that look again do reap it.
    EXPECT_TRUE(sidecar_wait_exit(handle, 5'000));
  }
}

}  // namespace
}  // namespace orv
