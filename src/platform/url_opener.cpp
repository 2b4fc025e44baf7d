#include "platform/url_opener.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process_launch.hpp"

extern char** environ;

namespace orv {

Result<void> open_with_program(const std::string& target, const std::string& program) {
  auto spawned = proc::spawn_process(proc::LaunchSpec{{program, target}, {}, false});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until we exit.
  }
  return {};
}

UrlOpener system_url_opener() {
  return [](const std::string& target) { return open_with_program(target); };
}

}  // namespace orv
