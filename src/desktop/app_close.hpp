// App close coordination: a close of the main window or a quit of the
// application is held until the pages have saved. The coordinator's four flags
// track one handshake: the main page gets "orvanta:app-close-requested", every
// standalone workspace window "orvanta:workspace-close-requested"; the exit is
// authorised once the main page has confirmed (finalize_main_window_close) and
// no workspace window is left. The owned Python sidecar is stopped on the way
// out. A cancel from the page (abort_app_close) returns to idle.
//
// A rebuild of the main window (recreate_main_webview) destroys the old main
// window; run it inside a MainWindowRecreation so that the destruction is not
// taken for an exit: the sidecar keeps running and the shell's "last window
// gone" exit request is held silently.
//
// When no main window exists, the main page counts as having confirmed, so a
// quit can still end the program after a failed rebuild.
//
// A window whose page has ended (its web content process is gone, see
// app_close_page_ended) can answer no handshake, so it is not waited for: a
// workspace window's close then goes through, an app close does not wait for
// it (it is destroyed when the exit is authorised), and an ended main page
// counts as having confirmed.
//
// Everything here runs on the shell's main thread; the flags are atomics so
// that other threads may read them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/window_shell.hpp"

namespace orv {

// Shell-managed state, registered before the first window opens.
struct AppCloseCoordinator {
  std::atomic<bool> close_requested{false};  // a close or quit is pending
  std::atomic<bool> main_finalized{false};   // the main page confirmed
  std::atomic<bool> exit_authorized{false};  // close and quit now pass
  std::atomic<bool> exit_requested{false};   // the pending request is a quit
  // Set while recreate_main_webview replaces the main window (not part of the
  // handshake; see MainWindowRecreation).
  std::atomic<bool> main_recreating{false};
  // Labels of the windows whose page has ended and not loaded again. Main
  // thread only.
  std::set<std::string, std::less<>> ended_pages;
};

// The page scripts of the handshake, exactly as the pages expect them.
inline constexpr std::string_view kAppCloseRequestedScript =
    "window.dispatchEvent(new CustomEvent('orvanta:app-close-requested'))";
inline constexpr std::string_view kWorkspaceAppCloseScript =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-close-requested',{detail:{appClose:true}}))";
inline constexpr std::string_view kWorkspaceOwnCloseScript =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-close-requested'))";
inline constexpr std::string_view kWorkspacePreserveCloseScript =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-close-requested',{detail:{preserveWorkspace:true}}))";
inline constexpr std::string_view kAppCloseAbortedScript =
    "window.dispatchEvent(new CustomEvent('orvanta:app-close-aborted'))";

// "main" exactly.
bool is_main_window_label(std::string_view label);
// At least 10 bytes and starting with "workspace-".
bool is_workspace_window_label(std::string_view label);
// Labels of the open workspace windows, in the shell's order.
std::vector<std::string> workspace_window_labels(const shell::WindowShell& shell);

// Registers a fresh AppCloseCoordinator (all flags false) as shell state and
// window_event_handler as the shell's window-event listener. The caller runs
// the shell with run_event_handler as its run-event callback.
void app_close_wire(shell::WindowShell& shell);

// The application's run-event callback. Exit requests with a code pass; one
// without a code (menu quit, last window gone) is held and starts or repeats
// the handshake unless the exit is authorised. The final exit stops the
// sidecar. Without a registered coordinator every uncoded exit is held.
void run_event_handler(shell::WindowShell& shell, shell::RunEvent& event);

// The window-event callback for every window: destruction logs the window and
// releases its HK futures pages; a workspace window's close is held and passed
// to its page (unless its page has ended: then it closes); its destruction
// re-runs close_authorize excluding it; the main window's close is held and
// starts or repeats the handshake unless authorised (with its page ended,
// close_authorize follows from the main loop); the main window's destruction
// stops the sidecar (not during a recreation) from a worker of the shell,
// since the stop waits for the child.
void window_event_handler(shell::WindowShell& shell, shell::WindowEvent& event);

// The page of the main or a workspace window `label` has ended: its web
// content process is gone, so it can answer no close handshake. While a close
// is pending, close_authorize runs again from the main loop. Other windows and
// a missing coordinator are ignored.
void app_close_page_ended(shell::WindowShell& shell, const std::string& label);
// A page starts loading in window `label`: it answers the handshake again.
void app_close_page_started(shell::WindowShell& shell, const std::string& label);

// Sends the app-close events: to the main window, then to every workspace
// window with appClose:true; windows whose page has ended get none.
// Evaluation failures are ignored.
void page_close_event_dispatch(shell::WindowShell& shell);

// Authorises the exit once a close is pending, the main page has confirmed
// (or no main window exists, or its page has ended) and no workspace window
// other than `excluded` and those whose page has ended is open; then destroys
// those, and exits with code 0 (a quit) or closes the main window.
// Succeeds doing nothing while the handshake is incomplete. Refuses:
// "退出协调器不可用" (no coordinator), "主窗口不存在", "退出 App 失败: {error}".
Result<void> close_authorize(shell::WindowShell& shell, std::optional<std::string_view> excluded);

// ---- page commands (answers: Result<void> is JSON null) ----

// Caller must be "main" with a close pending, else "主窗口退出握手无效" and the
// flags stay. Marks the main page confirmed and returns close_authorize().
Result<void> finalize_main_window_close(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                        AppCloseCoordinator& coordinator);

// Cancels a pending close: every flag false, the main page gets
// "orvanta:app-close-aborted". Any caller; harmless when nothing is pending.
void abort_app_close(shell::WindowShell& shell, AppCloseCoordinator& coordinator);

// Main window only ("只能从主窗口协调独立工作区"): asks every workspace window
// to save and close with preserveWorkspace:true; the first failed evaluation
// stops and answers "通知独立工作区保存失败: {error}".
Result<void> request_workspace_windows_close(shell::WindowShell& shell,
                                             const shell::CommandCaller& caller);

// Main window only ("只能从主窗口检查独立工作区"): the number of open
// workspace windows (answered as a JSON number).
Result<std::size_t> count_workspace_windows(const shell::WindowShell& shell,
                                            const shell::CommandCaller& caller);

// Marks a rebuild of the main window for its lifetime: the old main window's
// destruction stops no sidecar and the "last window gone" exit request it may
// raise is held without starting a handshake. Without a coordinator it does
// nothing. Main thread only; not nestable.
class MainWindowRecreation {
 public:
  explicit MainWindowRecreation(shell::WindowShell& shell);
  ~MainWindowRecreation();
  MainWindowRecreation(const MainWindowRecreation&) = delete;
  MainWindowRecreation& operator=(const MainWindowRecreation&) = delete;

 private:
  std::shared_ptr<AppCloseCoordinator> coordinator_;
};

}  // namespace orv
