// The window shell as a loadable module. The toolkit's shell is built as a
// module of its own and loaded only by a program that makes windows, so that a
// run without windows maps none of the toolkit's libraries (they are most of
// what a start-up would otherwise load).
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "platform/window_shell.hpp"

namespace orv::shell {

// The module's entry points (the C names below).
struct WindowShellModule {
  // Whether a display can be opened (the toolkit is initialised then).
  bool (*display_available)() = nullptr;
  // A new shell; the caller owns it.
  WindowShell* (*create)(const char* application_id, int worker_threads) = nullptr;
  // SIGINT and SIGTERM request the exit of `shell`'s loop; a stop that came
  // earlier (`already_received` not 0) requests it once the loop runs.
  void (*exit_on_stop_signals)(WindowShell* shell, int already_received) = nullptr;
};

inline constexpr const char* kShellModuleDisplayAvailable = "orv_shell_module_display_available";
inline constexpr const char* kShellModuleCreate = "orv_shell_module_create";
inline constexpr const char* kShellModuleExitOnStopSignals = "orv_shell_module_exit_on_stop_signals";

// Loads the module `file` (its functions bound at their first call) and looks
// up the three entry points. The module stays loaded for the process's life. Fails
// with `shell_module_unavailable` and the loader's text.
Result<WindowShellModule> load_window_shell_module(const std::filesystem::path& file);

}  // namespace orv::shell
