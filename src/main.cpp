// Process entry of the Orvanta workstation.
//
// `--headless` runs the service steps of the start-up without any window and
// serves until SIGINT or SIGTERM. Start-up is all or nothing: a failed step
// ends the process with status 101 and its text on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/runtime_env.hpp"
#include "startup.hpp"

namespace {

int run_headless() {
  // Block the stop signals before any thread exists, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = orv::headless_setup();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 101;
  }
  // The entry URL without its token: the token stays in the token file.
  std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(started->native_port));
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  (void)orv::launcher_log_append("headless service stopping on signal " +
                                 std::to_string(signal_number));
  std::fflush(stdout);
  // The backend thread is detached and still serving: end without unwinding it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvanta %s\n", std::string(orv::kAppVersion).c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else {
      std::fprintf(stderr, "orvanta: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (headless) return run_headless();
  std::fputs("orvanta: the window shell is not built yet; start with --headless\n", stderr);
  return 1;
}
