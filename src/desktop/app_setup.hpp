// The start-up sequence on top of the service steps: the Python sidecar and
// its watchdog, local_ports.json, the backend and its health wait, the
// environment snapshot, and for the desktop program the shell state, the
// menu, the window permissions, the main window and the host diagnostics.
//
// Start-up is all or nothing. A step that fails after the sidecar was
// started stops the sidecar before the error is returned, so a failed start
// leaves no child holding the port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/sidecar_watchdog.hpp"
#include "desktop/startup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"  // LogFolder
#include "platform/error.hpp"

namespace orv {

namespace acl {
class PermissionAuthority;
}
namespace shell {
class WindowShell;
}

// The ports of this run, registered as shell state.
struct RuntimePorts {
  uint16_t inproc = 0;
  uint16_t python_fallback = 0;
};

struct ServiceStart {
  RuntimePorts ports;
  std::string token;      // never print or log it
  std::string entry_url;  // holds the token: never print or log it
  std::filesystem::path front_end;
  std::shared_ptr<PythonServerOwner> owner;
  bool sidecar_healthy = false;
};

// The first start-up steps: token, ports and front-end folder. They set
// every environment variable start-up adds; the steps after them only change one.
// The token file's write may still be under way (`token_written`):
// service_setup_finish waits for it before the backend serves.
struct ServicePlan {
  std::string token;  // never print or log it
  std::future<Result<void>> token_written;
  StartupPorts ports;
  std::filesystem::path front_end;
};
Result<ServicePlan> service_setup_begin();

// The rest, in order: sidecar launch, the end of the token file's write,
// local_ports.json, watchdog, the port to the backend, health wait, entry URL,
// sidecar identity and environment snapshot. A failed token write is the
// error returned (the sidecar then stopped), before a failed launch's.
// May run on a thread of its own while another thread reads the environment.
Result<ServiceStart> service_setup_finish(ServicePlan plan, WatchdogTiming watchdog = {});

// Every start-up step that needs no window shell: service_setup_begin, then
// service_setup_finish. Returns the error text of the first failed step.
Result<ServiceStart> service_setup(WatchdogTiming watchdog = {});

// The service steps of the desktop start under way: service_setup_begin on
// the thread that makes it, then service_setup_finish on a thread of its own
// (one after the other when no thread can be started), so that the sidecar
// and the backend start while the toolkit builds the application.
class ServiceStartup {
 public:
  // Call it before any other thread of the program reads the environment:
  // service_setup_begin sets every variable start-up adds.
  ServiceStartup();
  // The error of service_setup_begin when it failed: nothing was started.
  const std::optional<Error>& begin_error() const { return begin_error_; }
  // Waits for the steps and gives their outcome (the first failed step's
  // error). Once.
  Result<ServiceStart> take();
  // Waits for the steps; the sidecar of a start never taken is stopped.
  ~ServiceStartup();
  ServiceStartup(const ServiceStartup&) = delete;
  ServiceStartup& operator=(const ServiceStartup&) = delete;

 private:
  std::optional<Error> begin_error_;
  Result<ServiceStart> started_;
  std::thread thread_;
  bool taken_ = false;
};

// The desktop setup step: the service steps (`service`, begun earlier, or
// begun here; its sidecar and backend start while the main window's web view
// is prepared), then the shell state, the menu, the two permission grants and
// the main window on the entry URL.
Result<void> app_setup(shell::WindowShell& shell, acl::PermissionAuthority& authority,
                       ServiceStartup* service = nullptr);

}  // namespace orv
