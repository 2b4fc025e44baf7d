#include "platform/window_shell_module.hpp"

#include <dlfcn.h>

#include <string>

namespace orv::shell {

Result<WindowShellModule> load_window_shell_module(const std::filesystem::path& file) {
  // Bound lazily, as a program linked with the toolkit is: binding every
  // function of the toolkit's libraries at once is most of the load's time.
  // The build checks that the program supplies every symbol the module asks
  // of it; the module's symbols stay out of the global scope.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("shell_module_unavailable",
                "window shell module " + file.string() + " cannot be loaded: " + (why ? why : "unknown error"));
  }
  WindowShellModule out;
  auto entry = [&](const char* name) -> void* { return ::dlsym(handle, name); };
  out.display_available = reinterpret_cast<bool (*)()>(entry(kShellModuleDisplayAvailable));
  out.create = reinterpret_cast<WindowShell* (*)(const char*, int)>(entry(kShellModuleCreate));
  out.exit_on_stop_signals = reinterpret_cast<void (*)(WindowShell*, int)>(entry(kShellModuleExitOnStopSignals));
  if (!out.display_available || !out.create || !out.exit_on_stop_signals) {
    return fail("shell_module_unavailable", "window shell module " + file.string() + " lacks its entry points");
  }
  return out;
}

}  // namespace orv::shell
