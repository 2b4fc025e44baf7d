#include "support/x_server.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace orv::test {
namespace {

bool find_program(const char* name, std::string& out) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      out = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

XServer::XServer() {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // A test must not autolaunch a session bus that outlives it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-orv-test-bus", 0);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    display_ = d;
    ok_ = true;
    return;
  }
  std::string xvfb;
  if (!find_program("Xvfb", xvfb)) {
    why_ = "no DISPLAY and no Xvfb on PATH";
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  const std::string fd = std::to_string(fds[1]);
  pid_ = fork_bound([&] {
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    return 127;
  });
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    why_ = "fork failed";
    return;
  }
  std::string number;
  char buf[32];
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes the display number once it accepts connections.
  while (::poll(&p, 1, 15000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    why_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ok_ = true;
}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace orv::test
