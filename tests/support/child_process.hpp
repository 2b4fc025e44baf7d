// Child programs for tests (openssl s_server, tinyproxy, danted, stand-in
// sidecars): started from an argument vector, never through a shell, and
// stopped with SIGTERM (then SIGKILL) when the object is destroyed.
//
// Every child that a test process forks cannot outlive it: fork_bound() asks
// the kernel to send the child SIGKILL when the test process ends, however it
// ends (a crash, a signal, _exit past the destructors). Destructors still stop
// children in order; this is only the floor beneath them. A child's own
// children are its own business (the run-level check names any left over).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace orv::test {

// Forks a child that runs `body` and ends with the status `body` returns (a
// body that execs returns only when exec failed); -1 when fork failed.
// The child gets SIGKILL when this process ends, and ends at once with status
// kBoundParentGone when this process ended before the child could ask for
// that. The kernel sends that signal when the forking thread ends, so a fork
// asked for on another thread than the main one is made by one thread kept
// for the rest of the process; the child still starts with the caller's
// signal mask. Only async-signal-safe calls belong in `body`.
template <class Body>
pid_t fork_bound(Body&& body);

inline constexpr int kBoundParentGone = 125;

// The child side of fork_bound: asks for SIGKILL at the death of the process
// that forked, then ends at once unless `parent` is still its parent.
void bind_to_parent(pid_t parent);

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up in PATH) with the given arguments; standard
  // output and error go to `log_file` when given, else are discarded.
  static ChildProcess spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago: bound by the system and
// let go, so nothing listens there. 0 when no socket could be bound.
int free_loopback_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// True when the program is found in PATH (or is an absolute executable path).
bool program_available(const std::string& name);

// Waits until process `pid` has ended (it is gone, or a zombie); false when
// it still runs after `limit`.
bool wait_process_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The id of a child process that has ended and been reaped: a process id no
// live process holds (until the system reuses it).
pid_t ended_process_id();

pid_t fork_bound_call(int (*run)(void*), void* body);

template <class Body>
pid_t fork_bound(Body&& body) {
  using Stored = std::remove_reference_t<Body>;
  return fork_bound_call([](void* b) -> int { return (*static_cast<Stored*>(b))(); },
                         const_cast<std::remove_const_t<Stored>*>(&body));
}

}  // namespace orv::test
