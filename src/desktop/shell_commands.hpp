// The one handler of the pages' shell commands, `dispatch_desktop_command`:
// matches the name against the 24 commands of the application, takes each
// command's parameters out of the call in its declared order (page arguments,
// the calling window, managed state), runs the body and answers the page once.
//
// The shell has admitted the call before (window_command_permissions.hpp).
// Main-thread commands run inside the dispatch; download_local_file (which
// waits on the local service) and execute_hk_futures move whole to a shell
// worker and answer from there; the two update commands, whose exchanges with
// the update service may take minutes, move to the shell's outbound workers, so
// that they hold up neither the workers nor the exit. The recovery copy
// (preserve_workspace_window_recovery) and the clipboard image
// (read_clipboard_image) take their parameters inside the dispatch and answer
// later on the main thread, once the file is written or the clipboard has
// answered.
//
// Bodies that other modules own are reached through the handler tables below;
// an unset entry leaves its command unhandled, which the shell answers with
// "Command {name} not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/download_command.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/window_controls.hpp"
#include "hk_futures_runtime/hk_futures_runtime.hpp"
#include "platform/error.hpp"
#include "platform/url_opener.hpp"
#include "platform/window_shell.hpp"

namespace orv {

// Bodies of the close coordination and of the standalone workspace windows.
// Each gets the page arguments already taken out of the call; managed state
// (the close coordinator, the ports) it takes from the shell itself and, when
// missing, refuses with missing_state_refusal().
struct CloseCommandHandlers {
  using Caller = shell::CommandCaller;
  std::function<Result<void>(shell::WindowShell&, const Caller&, const std::string& workspace_id)>
      open_workspace_window;
  std::function<Result<void>(shell::WindowShell&, const Caller&, const std::string& workspace_id)>
      close_workspace_window;
  std::function<Result<void>(shell::WindowShell&, const Caller&)> request_workspace_windows_close;
  std::function<Result<std::uint64_t>(shell::WindowShell&, const Caller&)> count_workspace_windows;
  std::function<Result<void>(shell::WindowShell&, const Caller&)> finalize_workspace_window_close;
  // `snapshot_json` is the page's JSON value as text, as the page wrote it.
  // The body answers through `done`, on the main thread, once the copy is
  // written (the file work may go to a worker meanwhile).
  std::function<void(shell::WindowShell&, const Caller&, const std::string& workspace_id,
                     std::string_view snapshot_json, std::function<void(Result<void>)> done)>
      preserve_workspace_window_recovery;
  std::function<Result<void>(shell::WindowShell&, const Caller&)> finalize_main_window_close;
  std::function<Result<void>(shell::WindowShell&)> abort_app_close;
};

struct DesktopCommandEnv {
  CloseCommandHandlers close;
  HkFuturesCommandHandlers hk;
  UrlOpener opener;  // external links and browser hand-offs; empty: xdg-open
  RecreateOptions recreate;
  DownloadOptions download;
  std::function<IwencaiLoginSettings()> iwencai;  // empty: iwencai_login_settings()
  // The update bodies as JSON text, given the outbound stop flag (set when the
  // shell ends: their requests stop then); empty: check_update_body() and
  // install_update_body() with that flag and restart_after_install.
  std::function<Result<std::string>(const std::atomic<bool>& stop)> check_update;
  std::function<Result<std::string>(const std::atomic<bool>& stop)> install_update;
};

// The environment of the desktop program: the close coordination and workspace
// window bodies (app_close.hpp, workspace_windows.hpp) wired in, the system's
// opener, the update bodies and the process's HK futures page registry
// (hk_futures_runtime.hpp).
DesktopCommandEnv desktop_command_env();

// The 24 command names, in the order of the command table.
std::span<const std::string_view> desktop_command_names();

// Handles one admitted call. Returns false, without answering, for a name
// that is not one of the 24 (byte-exact) or whose body is not wired.
bool dispatch_desktop_command(shell::WindowShell& shell, const std::shared_ptr<const DesktopCommandEnv>& env,
                              shell::CommandCall call);

// Registers dispatch_desktop_command with `env` as the shell's command handler.
void install_desktop_commands(shell::WindowShell& shell, std::shared_ptr<const DesktopCommandEnv> env);

// The shell's refusal for managed state that is not registered.
std::string missing_state_refusal(std::string_view command, std::string_view parameter);

}  // namespace orv
