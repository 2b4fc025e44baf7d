/*
 * Drives the application's close handshake against a fake window shell and checks its stages. A
 * close button or an exit request makes the coordinator ask the pages by evaluating a script in
 * them; the tests then play the pages' part by calling the finalize or abort functions with a
 * caller label. The outcome is read from the scripts a window received, the coordinator's four
 * flags, the web view event log and the sidecar owner's shutdown flag. Each CloseDesk builds the
 * whole setup afresh, so no state carries over between cases.
 */
#include "desktop/app_close.hpp"

#include <gtest/gtest.h>

#include "backend/core/background_logging_test_fixture.hpp"
#include "desktop/app_setup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/jsonl_file.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "desktop/workspace_windows.hpp"

namespace orv {
namespace {

using Strings = std::vector<std::string>;

// Held as std::string so that they can sit in the Strings lists compared with a window's evaluated
// scripts.
const std::string kRequested(kAppCloseRequestedScript);
const std::string kWsAppClose(kWorkspaceAppCloseScript);
const std::string kWsOwnClose(kWorkspaceOwnCloseScript);
const std::string kWsPreserve(kWorkspacePreserveCloseScript);
const std::string kAborted(kAppCloseAbortedScript);
const std::string kCloseProfileChanged =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-profile-changed'))";

// The label fills the first two fields, and the refusals tested below turn on it; the address and
// the final flag are the same for each caller.
shell::CommandCaller close_caller(const std::string& label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

// A fake shell wired as the desktop program wires the real one, with a log
// folder, an owned sidecar (no child) and a page registry that records releases.
struct CloseDesk {
  // Declared first and so destroyed last: the environment override, the shell and the owner go
  // before the folder does.
  test::TempDir dir;
  test::ScopedEnv env;
  shell::FakeWindowShell shell;
  std::shared_ptr<PythonServerOwner> owner = std::make_shared<PythonServerOwner>();
  // Filled by the page registry's callback, which holds `this`; the desk must therefore stay at
  // one address while its shell lives.
  std::vector<std::pair<std::string, std::string>> released;

  // The handlers and the managed state are in place before the first window is created, so events
  // raised by the windows find them. With `coordinator` false, app_close_wire is left out and just
  // the window event handler is connected, which gives the setup where close_authorize has no
  // coordinator to work with.
  explicit CloseDesk(const Strings& labels, bool coordinator = true) {
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    if (coordinator) {
      app_close_wire(shell);
    } else {
      shell.on_window_event([this](shell::WindowEvent& e) { window_event_handler(shell, e); });
    }
    shell.manage(std::make_shared<LogFolder>(LogFolder{dir.path() / "logs"}));
    shell.manage(owner);
    shell.manage(std::make_shared<WindowPageRegistry>(
        WindowPageRegistry{[this](const std::string& label, std::string_view reason) {
          released.emplace_back(label, std::string(reason));
          return std::shared_ptr<void>();
        }}));
    (void)shell.run([this](shell::RunEvent& e) { run_event_handler(shell, e); });
    for (const auto& label : labels) {
      shell::WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec));
    }
  }
  // The close logs its events through a background writer: they are written
  // before the folder goes.
  ~CloseDesk() { EXPECT_TRUE(testing::wait_for_log_writers()); }

  // Needs a desk built with `coordinator` true, because the managed state is dereferenced
  // directly.
  AppCloseCoordinator& c() { return *shell.state<AppCloseCoordinator>(); }

  // close_requested, main_finalized, exit_authorized, exit_requested as T/F.
  std::string flags() {
    std::string out;
    // The order of this list is the order of the letters. "TFFT" is a quit that waits for the
    // pages, "TFFF" the same wait begun by the main window's close button, and "TTFT" a quit the
    // main page has confirmed while a workspace is still open.
    for (auto* f : {&c().close_requested, &c().main_finalized, &c().exit_authorized, &c().exit_requested}) {
      out += f->load() ? 'T' : 'F';
    }
    return out;
  }

  // The window must still be open, since at() throws for a label that is gone. Scripts pile up
  // from the window's creation on, so an expectation lists all of them and not just the latest.
  const Strings& scripts(const std::string& label) { return shell.windows.at(label).evaluated; }

  // The web view event log so far: the event name, with the window role for
  // window records.
  Strings events() {
    // Records reach the file through a background writer. Logging a marker last and reading up to
    // it makes sure that the records before it have arrived, so an expected empty list means
    // nothing was logged and not that the read came too early.
    webview_event_log(dir.path() / "logs", "test_marker");
    Strings out;
    for (const auto& r : test::jsonl_until(dir.path() / "logs" / "macos_webview_events.log", "event",
                                           "test_marker")) {
      std::string e = r.value("event", "?");
      if (r.contains("window_role")) e += " " + r.value("window_role", "?");
      out.push_back(e);
    }
    return out;
  }
};

// A repeated quit asks the page again but is still the same handshake: two scripts, one log
// record, unchanged flags. Without an answer from the page neither the shell nor the sidecar
// stops.
TEST(AppClose, QuitTwiceWithoutPageReactionStaysOpenAndRepeatsTheEvent) {
  CloseDesk d({"main"});
  d.shell.request_exit(std::nullopt);
  d.shell.request_exit(std::nullopt);
  EXPECT_FALSE(d.shell.exited);
  EXPECT_EQ(d.flags(), "TFFT");
  EXPECT_EQ(d.scripts("main"), (Strings{kRequested, kRequested}));
  EXPECT_EQ(d.events(), (Strings{"macos_host_close_requested"}));
  EXPECT_FALSE(d.owner->shutdown.load());
}

// Both ways of starting a close share the handshake and differ in the last flag and in how they
// end, so the same steps run once for each.
TEST(AppClose, FinalizeWithTwoWorkspaceWindowsWaitsForTheLastOne) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "main window close button");
    CloseDesk d({"main", "workspace-ws_a", "workspace-ws_b"});
    if (quit) {
      d.shell.request_exit(std::nullopt);
    } else {
      ASSERT_TRUE(d.shell.close("main"));
    }
    // The close button's request was held back: the window has to survive until its page and the
    // workspace pages have answered.
    ASSERT_TRUE(d.shell.has_window("main"));
    EXPECT_EQ(d.flags(), quit ? "TFFT" : "TFFF");
    EXPECT_EQ(d.scripts("main"), Strings{kRequested});
    EXPECT_EQ(d.scripts("workspace-ws_a"), Strings{kWsAppClose});
    EXPECT_EQ(d.scripts("workspace-ws_b"), Strings{kWsAppClose});

    // The main page confirms first: nothing closes while workspaces remain.
    EXPECT_TRUE(finalize_main_window_close(d.shell, close_caller("main"), d.c()));
    // The confirmation is remembered in the second flag. The main page does not have to confirm
    // again when the last workspace window goes.
    EXPECT_EQ(d.flags(), quit ? "TTFT" : "TTFF");
    EXPECT_EQ(d.shell.windows.size(), 3u);

    // One workspace page finishes its own window: still open.
    EXPECT_TRUE(finalize_workspace_window_close(d.shell, close_caller("workspace-ws_a")));
    EXPECT_TRUE(d.shell.has_window("main"));
    EXPECT_FALSE(d.shell.exited);
    EXPECT_EQ(d.flags(), quit ? "TTFT" : "TTFF");

    // The second goes: the exit is authorised.
    EXPECT_TRUE(close_workspace_window(d.shell, close_caller("main"), "ws_b"));
    EXPECT_TRUE(d.shell.exited);
    EXPECT_EQ(d.shell.exit_code, 0);
    EXPECT_EQ(d.shell.has_window("main"), quit) << "a quit exits; a close closes the main window";
    EXPECT_TRUE(d.owner->shutdown.load());
    // The authorisation comes after both workspace records, which shows that it waited for the
    // second window. A quit leaves the main window in place, so its destroyed record belongs to
    // the close button's path alone.
    Strings expected = {"macos_host_close_requested", "macos_host_window_destroyed workspace",
                        "macos_host_window_destroyed workspace", "macos_host_close_authorized"};
    if (!quit) expected.push_back("macos_host_window_destroyed main");
    EXPECT_EQ(d.events(), expected);
  }
}

// An abort clears the whole handshake, including the main page's confirmation and the mark of a
// quit. If either stayed set, the next close could skip the question or end as an exit.
TEST(AppClose, AbortReturnsToIdleAndALaterCloseStartsAFreshHandshake) {
  CloseDesk d({"main", "workspace-ws_a"});
  d.shell.request_exit(std::nullopt);
  ASSERT_TRUE(finalize_main_window_close(d.shell, close_caller("main"), d.c()));
  EXPECT_EQ(d.flags(), "TTFT");
  abort_app_close(d.shell, d.c());
  EXPECT_EQ(d.flags(), "FFFF");
  EXPECT_EQ(d.scripts("main"), (Strings{kRequested, kAborted}));
  EXPECT_TRUE(d.shell.has_window("workspace-ws_a"));

  ASSERT_TRUE(d.shell.close("main"));
  EXPECT_EQ(d.flags(), "TFFF") << "the fresh close is not a quit";
  EXPECT_TRUE(d.shell.has_window("main"));
  // The second request record shows a new handshake; a mere repeat of a pending one, as in the
  // first test, adds no record.
  EXPECT_EQ(d.events(), (Strings{"macos_host_close_requested", "macos_host_close_canceled",
                                 "macos_host_close_requested"}));

  // With nothing pending the main page still gets the aborted script, but no cancellation is
  // logged.
  CloseDesk idle({"main"});
  abort_app_close(idle.shell, idle.c());
  EXPECT_EQ(idle.scripts("main"), Strings{kAborted});
  EXPECT_EQ(idle.events(), Strings{}) << "nothing pending: no record";
}

// The first two rows have a close pending and the wrong caller; the last has the right caller and
// nothing pending. Each row thus tests one condition, and both kinds of refusal give the same
// message.
TEST(AppClose, FinalizeMainRefusesOtherCallersAndAnIdleCoordinator) {
  struct Case {
    const char* caller;
    bool pending;
  } cases[] = {{"workspace-ws_a", true}, {"popup-1", true}, {"main", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.caller);
    CloseDesk d({"main", "workspace-ws_a"});
    if (k.pending) {
      ASSERT_TRUE(d.shell.close("main"));
    }
    // The flags are "TFFF" in the pending rows and "FFFF" in the idle one. A refused call must
    // leave them so, or a workspace page could confirm on the main page's behalf.
    const std::string before = d.flags();
    auto r = finalize_main_window_close(d.shell, close_caller(k.caller), d.c());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "主窗口退出握手无效");
    EXPECT_EQ(d.flags(), before);
  }
}

// An exit request that carries a code is not put to the pages. The 7 takes effect at once and is
// kept as the exit code, although the quit before it is still waiting for the main page.
TEST(AppClose, ExitCodesPassAndTheFinalExitStopsTheSidecar) {
  CloseDesk d({"main"});
  d.shell.request_exit(std::nullopt);  // a quit is pending
  d.shell.request_exit(7);             // the application's own exit (updater restart)
  EXPECT_TRUE(d.shell.exited);
  EXPECT_EQ(d.shell.exit_code, 7);
  EXPECT_TRUE(d.owner->shutdown.load());
}

// The main window goes while another window keeps the loop turning: the
// sidecar's stop (a wait for the child) runs on a worker, not in the event.
TEST(AppClose, TheMainWindowsEndStopsTheSidecarFromAWorker) {
  // The login window is neither main nor workspace, so the handshake does not wait for it, yet it
  // keeps the shell running after the main window is gone.
  CloseDesk d({"main", "iwencai-login"});
  ASSERT_TRUE(d.shell.close("main"));
  ASSERT_TRUE(finalize_main_window_close(d.shell, close_caller("main"), d.c()));
  EXPECT_FALSE(d.shell.has_window("main"));
  EXPECT_FALSE(d.shell.exited) << "the login window is still open";
  EXPECT_FALSE(d.owner->shutdown.load()) << "stopped inside the window event, on the main thread";
  // The fake shell runs its queued work here. The shutdown flag being false before this call and
  // true after it shows that the stop was handed over.
  d.shell.drain();
  EXPECT_TRUE(d.owner->shutdown.load());
}

TEST(AppClose, PopupsTakeNoPartAndAWorkspaceCloseButtonAsksItsPage) {
  CloseDesk d({"main", "workspace-ws_a", "popup-1"});
  ASSERT_TRUE(d.shell.close("popup-1"));
  EXPECT_FALSE(d.shell.has_window("popup-1"));
  ASSERT_TRUE(d.shell.close("workspace-ws_a"));
  EXPECT_TRUE(d.shell.has_window("workspace-ws_a")) << "held for its page";
  // A workspace's own close button sends the own-close script, not the one for an application
  // close, and leaves the main page and the coordinator's flags alone.
  EXPECT_EQ(d.scripts("workspace-ws_a"), Strings{kWsOwnClose});
  EXPECT_EQ(d.scripts("main"), Strings{});
  EXPECT_EQ(d.flags(), "FFFF");
  // Just one entry: the workspace window was held open, so its page has not been released.
  EXPECT_EQ(d.released, (std::vector<std::pair<std::string, std::string>>{{"popup-1", "window_destroyed"}}));
  EXPECT_EQ(d.events(), Strings{}) << "pop-ups write no window record";
}

TEST(AppClose, RecreatingTheMainWindowIsNotAnExit) {
  CloseDesk d({"main"});
  {
    // The guard has to be alive while the window is destroyed, because that is when the exit
    // request for the last window arrives. The checks after the scope show that the guard's own
    // end does not cause an exit either.
    MainWindowRecreation rebuild(d.shell);
    ASSERT_TRUE(d.shell.destroy("main"));  // the last window: its exit request is held
  }
  EXPECT_FALSE(d.shell.exited);
  EXPECT_EQ(d.flags(), "FFFF");
  EXPECT_FALSE(d.owner->shutdown.load()) << "the sidecar keeps serving the rebuilt window";
  EXPECT_EQ(d.events(), Strings{"macos_host_window_destroyed main"});

  // A failed rebuild left no main window: a quit is authorised at once.
  d.shell.request_exit(std::nullopt);
  EXPECT_TRUE(d.shell.exited);
  EXPECT_EQ(d.shell.exit_code, 0);
  EXPECT_TRUE(d.owner->shutdown.load());
}

TEST(AppClose, WithoutAMainWindowAQuitWaitsOnlyForTheWorkspaceWindows) {
  CloseDesk d({"main", "workspace-ws_a"});
  {
    MainWindowRecreation rebuild(d.shell);
    ASSERT_TRUE(d.shell.destroy("main"));
  }
  d.shell.request_exit(std::nullopt);
  EXPECT_FALSE(d.shell.exited);
  EXPECT_EQ(d.scripts("workspace-ws_a"), Strings{kWsAppClose});
  // With no main page left to confirm, the last workspace window finishing is enough to authorise
  // the quit.
  EXPECT_TRUE(finalize_workspace_window_close(d.shell, close_caller("workspace-ws_a")));
  EXPECT_TRUE(d.shell.exited);
  EXPECT_EQ(d.shell.exit_code, 0);
}

// A window whose page has ended can answer no handshake and is not waited
// for: by a close or quit that is pending when it ends, by one that comes
// later, and whether the ended page is a workspace's or the main one's. A page
// that loads again takes part as before.
TEST(AppClose, WindowsWhosePageEndedAreNotWaitedFor) {
  struct Case {
    const char* what;
    Strings ended;             // pages that end
    bool ended_before_close;   // before the close request, else after it
    bool quit;                 // a quit, else the main window's close button
    bool main_confirms;        // the main page calls finalize_main_window_close
    // Empty when the main page ended before the request, since a page that has ended is not sent
    // the script; a page that ends later has already received it.
    Strings scripts_to_main;   // what the main page got
  };
  // With the main page ended, the live workspace page still saves and
  // finishes its window; the exit follows it.
  const Case cases[] = {
      {"a workspace page ended, then a close", {"workspace-ws_a"}, true, false, true, {kRequested}},
      {"a close, then the workspace page ends", {"workspace-ws_a"}, false, false, true, {kRequested}},
      {"a workspace page ended, then a quit", {"workspace-ws_a"}, true, true, true, {kRequested}},
      {"the main page ended, then a close", {"main"}, true, false, false, {}},
      {"the main page ended, then a quit", {"main"}, true, true, false, {}},
      {"a quit, then the main page ends", {"main"}, false, true, false, {kRequested}},
      {"both ended, then a quit", {"main", "workspace-ws_a"}, true, true, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CloseDesk d({"main", "workspace-ws_a"});
    auto end_pages = [&] {
      for (const auto& label : k.ended) app_close_page_ended(d.shell, label);
    };
    if (k.ended_before_close) end_pages();
    if (k.quit) {
      d.shell.request_exit(std::nullopt);
    } else {
      ASSERT_TRUE(d.shell.close("main"));
    }
    if (!k.ended_before_close) end_pages();
    ASSERT_TRUE(d.shell.has_window("main"));
    EXPECT_EQ(d.scripts("main"), k.scripts_to_main);
    if (k.main_confirms) EXPECT_TRUE(finalize_main_window_close(d.shell, close_caller("main"), d.c()));
    // Closing the windows of ended pages may be left to queued work, so the queue is emptied
    // before the outcome is checked.
    d.shell.drain();
    // True for the three rows where the main page alone ended. In the others the workspace page is
    // gone, and its window must close without a finalize call.
    const bool workspace_answers = k.ended == Strings{"main"};
    if (workspace_answers) {
      EXPECT_FALSE(d.shell.exited) << "the live workspace page is waited for";
      EXPECT_EQ(d.scripts("workspace-ws_a"), Strings{kWsAppClose});
      EXPECT_TRUE(finalize_workspace_window_close(d.shell, close_caller("workspace-ws_a")));
      d.shell.drain();
    }
    EXPECT_TRUE(d.shell.exited);
    EXPECT_EQ(d.shell.exit_code, 0);
    EXPECT_FALSE(d.shell.has_window("workspace-ws_a"));
    EXPECT_EQ(d.shell.has_window("main"), k.quit) << "a quit exits; a close closes the main window";
    // With an ended workspace page the exit is authorised first and the leftover window is
    // destroyed afterwards. A live page finishes its window before the authorisation, hence the
    // swap: for "the main page ended, then a quit" the order is requested, workspace destroyed,
    // authorized.
    Strings expected = {"macos_host_close_requested", "macos_host_close_authorized",
                        "macos_host_window_destroyed workspace"};
    if (workspace_answers) std::swap(expected[1], expected[2]);
    if (!k.quit) expected.push_back("macos_host_window_destroyed main");
    EXPECT_EQ(d.events(), expected);
  }

  // The close button of a workspace window whose page ended closes it; one
  // whose page loads again asks its page, and is waited for.
  CloseDesk d({"main", "workspace-ws_a", "workspace-ws_b", "popup-1"});
  for (const char* label : {"workspace-ws_a", "workspace-ws_b", "popup-1"}) app_close_page_ended(d.shell, label);
  app_close_page_started(d.shell, "workspace-ws_b");
  ASSERT_TRUE(d.shell.close("workspace-ws_a"));
  EXPECT_FALSE(d.shell.has_window("workspace-ws_a"));
  ASSERT_TRUE(d.shell.close("workspace-ws_b"));
  EXPECT_TRUE(d.shell.has_window("workspace-ws_b"));
  EXPECT_EQ(d.scripts("workspace-ws_b"), Strings{kWsOwnClose});
  // Three labels were reported as ended and none remains: workspace-ws_a went with its window,
  // workspace-ws_b's page started again, and popup-1 has no part in the handshake.
  EXPECT_EQ(d.c().ended_pages, (std::set<std::string, std::less<>>{})) << "only open main and workspace windows";
  d.shell.request_exit(std::nullopt);
  EXPECT_TRUE(finalize_main_window_close(d.shell, close_caller("main"), d.c()));
  d.shell.drain();
  EXPECT_FALSE(d.shell.exited) << "workspace-ws_b answers again and is waited for";
}

TEST(AppClose, WithoutACoordinatorAQuitIsHeldAndTheMainWindowClosesUnchecked) {
  CloseDesk d({"main", "workspace-ws_a"}, /*coordinator=*/false);
  d.shell.request_exit(std::nullopt);
  EXPECT_FALSE(d.shell.exited);
  // Authorising directly gives an error and no exit, which is why the quit above stays held.
  auto r = close_authorize(d.shell, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "退出协调器不可用");
  // The main window goes at once, with no script to answer and although a workspace window is
  // open.
  ASSERT_TRUE(d.shell.close("main"));
  EXPECT_FALSE(d.shell.has_window("main"));
}

TEST(AppClose, WorkspaceCoordinationCommandsBelongToTheMainWindow) {
  CloseDesk d({"main", "workspace-ws_a", "workspace-ws_b", "popup-1"});
  auto n = count_workspace_windows(d.shell, close_caller("main"));
  ASSERT_TRUE(n);
  // Two of the four open windows: the main window and the pop-up are not counted.
  EXPECT_EQ(*n, 2u);
  auto refused = count_workspace_windows(d.shell, close_caller("workspace-ws_a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "只能从主窗口检查独立工作区");

  // Asks the workspace pages to save without starting an application close, so the flags stay
  // "FFFF" and the pop-up hears nothing.
  ASSERT_TRUE(request_workspace_windows_close(d.shell, close_caller("main")));
  EXPECT_EQ(d.scripts("workspace-ws_a"), Strings{kWsPreserve});
  EXPECT_EQ(d.scripts("workspace-ws_b"), Strings{kWsPreserve});
  EXPECT_EQ(d.scripts("popup-1"), Strings{});
  EXPECT_EQ(d.flags(), "FFFF");
  auto not_main = request_workspace_windows_close(d.shell, close_caller("workspace-ws_a"));
  ASSERT_FALSE(not_main);
  EXPECT_EQ(not_main.error().message, "只能从主窗口协调独立工作区");
  // Makes script evaluation fail in the fake shell; its text must come through after the command's
  // own prefix.
  d.shell.failing["eval"] = "view gone";
  auto failed = request_workspace_windows_close(d.shell, close_caller("main"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "通知独立工作区保存失败: view gone");

  // No workspace windows is a valid count of 0. The fallback of 99 keeps an error from passing as
  // that zero.
  CloseDesk none({"main"});
  EXPECT_EQ(count_workspace_windows(none.shell, close_caller("main")).value_or(99), 0u);
}

// A workspace label is the prefix "workspace-" with its hyphen, in lower case, and even an empty
// id after it counts. The main label must match exactly, so a trailing space rules it out.
TEST(AppClose, WorkspaceLabels) {
  EXPECT_TRUE(is_workspace_window_label("workspace-"));
  EXPECT_TRUE(is_workspace_window_label("workspace-ws_1"));
  EXPECT_FALSE(is_workspace_window_label("workspace"));
  EXPECT_FALSE(is_workspace_window_label("Workspace-ws_1"));
  EXPECT_FALSE(is_workspace_window_label("main"));
  EXPECT_TRUE(is_main_window_label("main"));
  EXPECT_FALSE(is_main_window_label("main "));
}

}  // namespace
}  // namespace orv
