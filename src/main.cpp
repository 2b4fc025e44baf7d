// Process entry of the Orvanta workstation.
//
// Without arguments it is the desktop program (window shell, sidecar, backend,
// main window). `--headless` runs every start-up step that needs no window
// shell and serves until SIGINT or SIGTERM, then stops the sidecar. Start-up
// is all or nothing: a failed step ends the process with status 101 and its
// text on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/core/runtime_env.hpp"
#include "desktop/app_run.hpp"
#include "desktop/app_setup.hpp"
#include "platform/allocator_tuning.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/stop_signals.hpp"

namespace {

int run_headless() {
  auto started = orv::service_setup();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 101;
  }
  // The entry URL without its token: the token stays in the token file.
  std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(started->ports.inproc));
  std::fflush(stdout);

  // A stop that came during start-up is seen here at once.
  const int signal_number = orv::wait_for_stop_signal();
  (void)orv::launcher_log_append("headless service stopping on signal " +
                                 std::to_string(signal_number));
  orv::owned_python_server_stop(*started->owner);
  std::fflush(stdout);
  // The backend thread is detached and still serving: end without unwinding it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a stop at any moment of start-up is recorded, and
  // what start-up started is then stopped (not left running by a default exit).
  orv::install_stop_signals();
  orv::tune_process_allocator();
  // Room for the loopback service's connections (its cap follows the limit).
  (void)orv::raise_descriptor_limit();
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
  const int code = orv::app_run(std::vector<std::string>(argv, argv + argc));
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached service threads may still run: end without unwinding them.
  std::_Exit(code);
}
