// Process entry and shell assembly: the pieces that decide how the shell is
// put together before the start-up sequence runs. The crash-trace acceptance
// mode is a test mode bound to a throw-away data folder and loopback
// endpoints; in it the single-instance facility is left out and the main
// window keeps no website data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/command_acl.hpp"
#include "platform/window_shell.hpp"

namespace orv {

class ServiceStartup;  // desktop/app_setup.hpp

// True only when ORVANTA_CRASH_TRACE_ACCEPTANCE is exactly "1", both
// ORV_DATA_SERVER_URL and ORVANTA_AUTH_SERVER_URL are absolute http URLs whose
// host is written exactly "127.0.0.1", and ORVANTA_APP_DATA_DIR resolves to a
// folder directly inside the canonical temporary folder whose name is at
// least 15 bytes and begins with "ov-crash-trace-". Reads only the
// environment and the file system; never fails.
bool crash_trace_acceptance_check();

// A later launch of the program: shows, un-minimises and focuses the window
// "main" when it exists, each request on its own (a failure does not stop the
// next). The arguments and folder of that launch are ignored.
void on_second_instance(shell::WindowShell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

// Registers on `shell` the page command admission (the authority's table and
// this run's local origin), the command handler, the menu listener and the
// start-up as the setup step, which takes over `service` when given.
void app_shell_wire(shell::WindowShell& shell, std::shared_ptr<acl::PermissionAuthority> authority,
                    std::shared_ptr<ServiceStartup> service = nullptr);

// The desktop program: assembles the GTK window shell (single instance unless
// in acceptance mode, page command admission, menu listener), builds the
// application context on an 8 MiB thread, runs the start-up as the shell's
// setup step and then the event loop. Returns the process exit status: 0
// after a hand-over to a running instance or a refused acceptance request,
// 1 without the shell module or when the single-instance facility cannot be
// installed (a running instance that does not confirm the hand-over
// included; nothing is started then), 101 when the application cannot be built (no
// display, a context that does not build) or the start-up fails (its text on
// standard error).
int app_run(const std::vector<std::string>& args);

}  // namespace orv
