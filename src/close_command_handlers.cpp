/*
 * Builds a table of callbacks that adapt page commands to the close and workspace window
 * functions. Each callback gets the shell as an argument and fetches managed state anew on each
 * call, so the table can be built before app_close_wire registers the coordinator. The main-window
 * checks for counting, notifying and finalizing sit in the called functions, which is why those
 * callbacks hand the caller on unchanged.
 */
#include "close_command_handlers.hpp"

#include "app_close.hpp"
#include "app_setup.hpp"
#include "popup_windows.hpp"
#include "workspace_windows.hpp"

namespace orv {
namespace {

using Caller = shell::CommandCaller;

// `command` only goes into the refusal text. The returned shared_ptr keeps the coordinator alive
// while the handler uses it.
Result<std::shared_ptr<AppCloseCoordinator>> coordinator_of(shell::WindowShell& shell,
                                                            std::string_view command) {
  auto c = shell.state<AppCloseCoordinator>();
  if (!c) return fail("state_missing", missing_state_refusal(command, "coordinator"));
  return c;
}

}  // namespace

CloseCommandHandlers close_command_handlers(UrlOpener opener) {
  CloseCommandHandlers h;
  // Captures `opener` by copy, because the handler outlives this function's parameter.
  h.open_workspace_window = [opener](shell::WindowShell& shell, const Caller& caller,
                                     const std::string& id) -> Result<void> {
    auto ports = shell.state<RuntimePorts>();
    if (!ports) return fail("state_missing", missing_state_refusal("open_workspace_window", "ports"));
    return open_workspace_window(shell, caller, *ports, id,
                                 navigation_handler(WindowKind::workspace, ports->inproc, opener));
  };
  h.close_workspace_window = [](shell::WindowShell& shell, const Caller& caller, const std::string& id) {
    return close_workspace_window(shell, caller, id);
  };
  h.request_workspace_windows_close = [](shell::WindowShell& shell, const Caller& caller) {
    return request_workspace_windows_close(shell, caller);
  };
  h.count_workspace_windows = [](shell::WindowShell& shell, const Caller& caller) -> Result<std::uint64_t> {
    auto n = count_workspace_windows(shell, caller);
    // Wrapped again because the two Result types differ: size_t from the count, uint64_t in the
    // answer.
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
  };
  h.finalize_workspace_window_close = [](shell::WindowShell& shell, const Caller& caller) {
    return finalize_workspace_window_close(shell, caller);
  };
  h.preserve_workspace_window_recovery = [](shell::WindowShell& shell, const Caller& caller,
                                            const std::string& id, const std::string& snapshot_json) {
    return preserve_workspace_window_recovery_text(shell, caller, id, snapshot_json);
  };
  h.finalize_main_window_close = [](shell::WindowShell& shell, const Caller& caller) -> Result<void> {
    // Looked up before the caller is checked, so without a coordinator even a workspace window
    // gets state_missing, not the handshake refusal.
    auto c = coordinator_of(shell, "finalize_main_window_close");
    if (!c) return std::unexpected(c.error());
    return finalize_main_window_close(shell, caller, **c);
  };
  h.abort_app_close = [](shell::WindowShell& shell) -> Result<void> {
    auto c = coordinator_of(shell, "abort_app_close");
    if (!c) return std::unexpected(c.error());
    abort_app_close(shell, **c);
    // abort_app_close returns nothing, so once a coordinator is found the command succeeds, even
    // with no close pending.
    return {};
  };
  return h;
}

}  // namespace orv
