#include "desktop/app_close.hpp"

#include "desktop/app_setup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "desktop/sidecar_watchdog.hpp"

namespace orv {
namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// After the event loop: the stop may wait for the child here.
void stop_owned_sidecar(shell::WindowShell& shell) {
  if (auto owner = shell.state<PythonServerOwner>()) owned_python_server_stop(*owner);
}

// While the loop runs: the stop (which waits up to seconds for the child, or
// sweeps the port) goes to a worker of the shell; the shell waits for its
// workers before it goes, and a later stop at the exit finds it begun.
void stop_owned_sidecar_on_worker(shell::WindowShell& shell) {
  if (auto owner = shell.state<PythonServerOwner>()) {
    shell.spawn([owner = std::move(owner)] { owned_python_server_stop(*owner); });
  }
}

// The main window is being replaced by recreate_main_webview.
bool rebuilding(const AppCloseCoordinator* c) { return c && c->main_recreating.load(kAcquire); }

bool page_ended(const AppCloseCoordinator* c, std::string_view label) {
  return c && c->ended_pages.contains(label);
}

// Runs close_authorize from the main loop, not inside the toolkit's signal
// that asked; nothing once the shell (which owns the coordinator) has gone.
void authorize_soon(shell::WindowShell& shell) {
  std::weak_ptr<AppCloseCoordinator> alive = shell.state<AppCloseCoordinator>();
  shell.post_main([&shell, alive] {
    if (!alive.expired()) (void)close_authorize(shell, std::nullopt);
  });
}

// Claims the pending close; only the first claim logs the request.
bool claim_close(shell::WindowShell& shell, AppCloseCoordinator& c) {
  if (c.close_requested.exchange(true, std::memory_order_seq_cst)) return false;
  shell_webview_event_log(shell, "macos_host_close_requested");
  return true;
}

}  // namespace

bool is_main_window_label(std::string_view label) { return label == "main"; }

bool is_workspace_window_label(std::string_view label) {
  return label.size() >= 10 && label.starts_with("workspace-");
}

std::vector<std::string> workspace_window_labels(const shell::WindowShell& shell) {
  std::vector<std::string> out;
  for (auto& label : shell.window_labels()) {
    if (is_workspace_window_label(label)) out.push_back(std::move(label));
  }
  return out;
}

void app_close_wire(shell::WindowShell& shell) {
  shell.manage(std::make_shared<AppCloseCoordinator>());
  shell.on_window_event([&shell](shell::WindowEvent& event) { window_event_handler(shell, event); });
}

void run_event_handler(shell::WindowShell& shell, shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::exit) {
    stop_owned_sidecar(shell);
    return;
  }
  if (event.kind != shell::RunEventKind::exit_requested) return;
  if (event.exit_code) return;  // the application's own exit or restart
  auto c = shell.state<AppCloseCoordinator>();
  if (!c) {
    event.prevent_exit = true;
    return;
  }
  if (c->exit_authorized.load(kAcquire)) return;
  event.prevent_exit = true;
  // The old main window of a rebuild was the last window: not a quit.
  if (rebuilding(c.get())) return;
  if (claim_close(shell, *c)) c->main_finalized.store(false, kRelease);
  c->exit_requested.store(true, kRelease);
  page_close_event_dispatch(shell);
  // Without a main window, or with its page ended, nobody can confirm; the
  // main page counts as done.
  if (!shell.has_window("main") || page_ended(c.get(), "main")) (void)close_authorize(shell, std::nullopt);
}

void window_event_handler(shell::WindowShell& shell, shell::WindowEvent& event) {
  const std::string& label = event.label;
  const bool destroyed = event.kind == shell::WindowEventKind::destroyed;
  if (destroyed) {
    shell_window_event_log(shell, label, "macos_host_window_destroyed");
    release_pages_for_window(shell, label, "window_destroyed");
    if (auto c = shell.state<AppCloseCoordinator>()) c->ended_pages.erase(label);
  }
  if (is_workspace_window_label(label)) {
    if (event.kind == shell::WindowEventKind::close_requested) {
      // A page that has ended cannot save nor finish its window: it closes.
      if (page_ended(shell.state<AppCloseCoordinator>().get(), label)) return;
      event.prevent_close = true;
      if (shell.has_window(label)) (void)shell.eval_script(label, kWorkspaceOwnCloseScript);
    } else if (destroyed) {
      (void)close_authorize(shell, label);
    }
    return;
  }
  if (!is_main_window_label(label)) return;
  auto c = shell.state<AppCloseCoordinator>();
  if (destroyed) {
    if (!rebuilding(c.get())) stop_owned_sidecar_on_worker(shell);
    return;
  }
  if (event.kind != shell::WindowEventKind::close_requested || !c) return;
  if (c->exit_authorized.load(kAcquire)) {
    stop_owned_sidecar_on_worker(shell);
    return;
  }
  event.prevent_close = true;
  if (claim_close(shell, *c)) {
    c->main_finalized.store(false, kRelease);
    c->exit_requested.store(false, kRelease);
  }
  page_close_event_dispatch(shell);
  if (page_ended(c.get(), "main")) authorize_soon(shell);
}

void app_close_page_ended(shell::WindowShell& shell, const std::string& label) {
  auto c = shell.state<AppCloseCoordinator>();
  if (!c || !shell.has_window(label)) return;
  if (!is_main_window_label(label) && !is_workspace_window_label(label)) return;
  c->ended_pages.insert(label);
  if (c->close_requested.load(kAcquire)) authorize_soon(shell);
}

void app_close_page_started(shell::WindowShell& shell, const std::string& label) {
  if (auto c = shell.state<AppCloseCoordinator>()) c->ended_pages.erase(label);
}

void page_close_event_dispatch(shell::WindowShell& shell) {
  auto c = shell.state<AppCloseCoordinator>();
  if (shell.has_window("main") && !page_ended(c.get(), "main")) {
    (void)shell.eval_script("main", kAppCloseRequestedScript);
  }
  for (const auto& label : workspace_window_labels(shell)) {
    if (!page_ended(c.get(), label)) (void)shell.eval_script(label, kWorkspaceAppCloseScript);
  }
}

Result<void> close_authorize(shell::WindowShell& shell, std::optional<std::string_view> excluded) {
  auto c = shell.state<AppCloseCoordinator>();
  if (!c) return fail("close_coordinator_missing", "退出协调器不可用");
  // Windows are destroyed synchronously here, so the destroyed handler of a
  // workspace window may already have authorised the exit that its finalize
  // command asks for again; the second call has nothing left to do.
  if (c->exit_authorized.load(kAcquire)) return {};
  const bool main_done =
      c->main_finalized.load(kAcquire) || !shell.has_window("main") || page_ended(c.get(), "main");
  if (!c->close_requested.load(kAcquire) || !main_done) return {};
  std::vector<std::string> ended;  // workspace windows that cannot answer
  for (auto& label : workspace_window_labels(shell)) {
    if (excluded && label == *excluded) continue;
    if (!page_ended(c.get(), label)) return {};  // the last one to go calls again
    ended.push_back(std::move(label));
  }
  c->exit_authorized.store(true, kRelease);
  shell_webview_event_log(shell, "macos_host_close_authorized");
  for (const auto& label : ended) (void)shell.destroy(label);
  if (c->exit_requested.load(kAcquire)) {
    shell.request_exit(0);
    return {};
  }
  if (!shell.has_window("main")) return fail("main_window_missing", "主窗口不存在");
  if (auto closed = shell.close("main"); !closed) {
    return fail("app_exit_failed", "退出 App 失败: " + closed.error().message);
  }
  return {};
}

Result<void> finalize_main_window_close(shell::WindowShell& shell, const shell::CommandCaller& caller,
                                        AppCloseCoordinator& coordinator) {
  if (!is_main_window_label(caller.window_label) || !coordinator.close_requested.load(kAcquire)) {
    return fail("main_close_handshake_invalid", "主窗口退出握手无效");
  }
  coordinator.main_finalized.store(true, kRelease);
  return close_authorize(shell, std::nullopt);
}

void abort_app_close(shell::WindowShell& shell, AppCloseCoordinator& coordinator) {
  if (coordinator.close_requested.load(kAcquire)) {
    shell_webview_event_log(shell, "macos_host_close_canceled");
  }
  coordinator.close_requested.store(false, kRelease);
  coordinator.main_finalized.store(false, kRelease);
  coordinator.exit_authorized.store(false, kRelease);
  coordinator.exit_requested.store(false, kRelease);
  if (shell.has_window("main")) (void)shell.eval_script("main", kAppCloseAbortedScript);
}

Result<void> request_workspace_windows_close(shell::WindowShell& shell,
                                             const shell::CommandCaller& caller) {
  if (!is_main_window_label(caller.window_label)) {
    return fail("workspace_coordination_refused", "只能从主窗口协调独立工作区");
  }
  for (const auto& label : workspace_window_labels(shell)) {
    if (auto sent = shell.eval_script(label, kWorkspacePreserveCloseScript); !sent) {
      return fail("workspace_notify_failed", "通知独立工作区保存失败: " + sent.error().message);
    }
  }
  return {};
}

Result<std::size_t> count_workspace_windows(const shell::WindowShell& shell,
                                            const shell::CommandCaller& caller) {
  if (!is_main_window_label(caller.window_label)) {
    return fail("workspace_count_refused", "只能从主窗口检查独立工作区");
  }
  return workspace_window_labels(shell).size();
}

MainWindowRecreation::MainWindowRecreation(shell::WindowShell& shell)
    : coordinator_(shell.state<AppCloseCoordinator>()) {
  if (coordinator_) coordinator_->main_recreating.store(true, kRelease);
}

MainWindowRecreation::~MainWindowRecreation() {
  if (coordinator_) coordinator_->main_recreating.store(false, kRelease);
}

}  // namespace orv
