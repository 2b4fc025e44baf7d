// Child programs for tests (openssl s_server, tinyproxy, danted, stand-in
// sidecars): started from an argument vector, never through a shell, and
// stopped with SIGTERM (then SIGKILL) when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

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

// The id of a child process that has ended and been reaped: a process id no
// live process holds (until the system reuses it).
pid_t ended_process_id();

}  // namespace orv::test
