// Process entry and shell assembly: the pieces that decide how the shell is
// put together before the start-up sequence runs. The crash-trace acceptance
// mode is a test mode bound to a throw-away data folder and loopback
// endpoints; in it the single-instance facility is left out and the main
// window keeps no website data.
#pragma once

#include <string>
#include <vector>

#include "platform/window_shell.hpp"

namespace orv {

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

}  // namespace orv
