/*
 * Sends desktop commands to a fake window shell and checks the answer to each one, the windows
 * left open and whether the application has exited. Each test builds its own Desk, which sets the
 * environment, registers the shared state and the commands, and opens the main window; the test
 * then calls commands under the label of the page that sends them. The steps of a test build on
 * each other, because the close handshake lives in the shell's shared state: a finalize from main
 * is refused until an exit has been requested, and an abort makes a new request necessary.
 */
#include "desktop/shell_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/app_close.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/window_command_permissions.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using Answer = std::pair<bool, std::string>;

// The label fills both leading fields of the caller, and the URL carries port 9001, the same port
// Desk registers in RuntimePorts and the pop-up test grants permissions for.
shell::CommandCaller page(const std::string& label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

// The page commands as the desktop program dispatches them, on a fake shell.
struct Desk {
  test::TempDir dir;
  test::ScopedEnv env;
  shell::FakeWindowShell shell;
  std::shared_ptr<PythonServerOwner> owner = std::make_shared<PythonServerOwner>();

  // Passing false skips app_close_wire, so the close commands run with no coordinator registered
  // and answer with the missing-state refusal.
  explicit Desk(bool coordinator = true) {
    // The environment is set before anything is wired, so code that reads these names during the
    // set-up gets the scratch folder.
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    env.set("ORVANTA_LOCAL_HISTORY_TOKEN", "tok");
    if (coordinator) app_close_wire(shell);
    shell.manage(owner);
    shell.manage(std::make_shared<RuntimePorts>(RuntimePorts{9001, 9000}));
    // Admits every caller, so these tests reach the command bodies; the pop-up test replaces it
    // with the real permission check.
    shell.set_command_admission([](const shell::CommandCaller&, std::string_view) { return Result<void>{}; });
    auto commands = std::make_shared<DesktopCommandEnv>(desktop_command_env());
    // The opener launches nothing and the pause returns at once, so no test opens an outside
    // program or waits on the clock.
    commands->opener = [](const std::string&) { return Result<void>{}; };
    commands->recreate.pause = [](std::chrono::milliseconds) {};
    install_desktop_commands(shell, std::move(commands));
    (void)shell.run([this](shell::RunEvent& e) { run_event_handler(shell, e); });
    // The main window is created last, once the commands and the run event handler are in place.
    shell::WindowSpec main;
    main.label = "main";
    EXPECT_TRUE(shell.create_window(main));
  }
};

TEST(DesktopCloseCommands, TheDispatchReachesTheCloseAndWorkspaceBodies) {
  Desk d;
  EXPECT_EQ(d.shell.call(page("main"), "open_workspace_window", R"({"workspaceId":"ws_1"})"), Answer(true, "null"));
  ASSERT_TRUE(d.shell.has_window("workspace-ws_1"));
  EXPECT_TRUE(d.shell.windows.at("workspace-ws_1").spec.navigation);
  EXPECT_EQ(d.shell.call(page("main"), "count_workspace_windows"), Answer(true, "1"));
  EXPECT_EQ(d.shell.call(page("workspace-ws_1"), "preserve_workspace_window_recovery",
                         R"({"workspaceId":"ws_1","snapshot":{"state":{"storage":{}}}})"),
            Answer(true, "null"));
  // No exit has been requested yet, so there is no handshake to finish and the command is refused.
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(false, "主窗口退出握手无效"));
  d.shell.request_exit(std::nullopt);  // a quit
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(true, "null"));
  EXPECT_FALSE(d.shell.exited) << "the workspace window is still open";
  // One workspace page calls off the whole quit, which is why a second request_exit follows before
  // main can finalize again.
  EXPECT_EQ(d.shell.call(page("workspace-ws_1"), "abort_app_close"), Answer(true, "null"));
  EXPECT_EQ(d.shell.call(page("main"), "open_workspace_window", R"({"workspaceId":"ws_2"})"), Answer(true, "null"));
  d.shell.request_exit(std::nullopt);
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(true, "null"));
  EXPECT_EQ(d.shell.call(page("workspace-ws_2"), "finalize_workspace_window_close"), Answer(true, "null"));
  EXPECT_FALSE(d.shell.exited) << "ws_1 is open";
  // With main and ws_2 already finalized, ws_1 is the last window waited for, so closing it is
  // what ends the application.
  EXPECT_EQ(d.shell.call(page("main"), "close_workspace_window", R"({"workspaceId":"ws_1"})"), Answer(true, "null"));
  EXPECT_TRUE(d.shell.exited);
  EXPECT_EQ(d.shell.exit_code, 0);
}

TEST(DesktopCloseCommands, RecreatingTheMainWebViewKeepsTheSidecarAndTheApplication) {
  Desk d;
  EXPECT_EQ(d.shell.call(page("main"), "recreate_main_webview", R"({"url":""})"), Answer(true, "null"));
  EXPECT_TRUE(d.shell.has_window("main"));
  EXPECT_FALSE(d.shell.exited);
  EXPECT_FALSE(d.owner->shutdown.load()) << "forwarded routes keep their sidecar";
  EXPECT_FALSE(d.shell.state<AppCloseCoordinator>()->close_requested.load()) << "no handshake started";
  // The rebuilt window closes like the first one.
  ASSERT_TRUE(d.shell.close("main"));
  EXPECT_TRUE(d.shell.has_window("main"));
  EXPECT_TRUE(d.shell.state<AppCloseCoordinator>()->close_requested.load());
}

// The page names its pop-ups. One named like the main, a workspace or the
// login window is still a pop-up: the main page does not count it, the
// application's grants give it nothing, its close is not held, and the
// workspace window of that name is another window.
TEST(DesktopCloseCommands, APopUpNamedLikeAnotherWindowKindIsAPopUp) {
  Desk d;
  AppContext ctx = build_app_context(AssetTable{}).value();
  ASSERT_TRUE(grant_window_permissions(*ctx.authority, 9001));
  d.shell.set_command_admission([authority = ctx.authority](const shell::CommandCaller& caller, std::string_view name) {
    return admit_window_command(*authority, 9001, caller, name);
  });
  for (const char* label : {"workspace-evil1", "main", "iwencai-login"}) {
    SCOPED_TRACE(label);
    const std::string args = R"({"url":"http://127.0.0.1:9001/","title":"t","width":500,"height":400,"label":")" +
                             std::string(label) + "\"}";
    EXPECT_EQ(d.shell.call(page("main"), "open_in_new_window", args), Answer(true, "null"));
  }
  // The w_ prefix keeps the pop-ups apart from real windows of the same name, and comparing the
  // whole list also rules out extra windows.
  EXPECT_EQ(d.shell.window_labels(),
            (std::vector<std::string>{"main", "w_iwencai-login", "w_main", "w_workspace-evil1"}));
  EXPECT_EQ(d.shell.call(page("main"), "count_workspace_windows"), Answer(true, "0"));
  for (const char* name : {"finalize_workspace_window_close", "abort_app_close", "download_local_file"}) {
    EXPECT_EQ(d.shell.call(page("w_workspace-evil1"), name),
              Answer(false, "Command " + std::string(name) + " not allowed by ACL"));
  }
  EXPECT_EQ(d.shell.call(page("main"), "open_workspace_window", R"({"workspaceId":"evil1"})"), Answer(true, "null"));
  EXPECT_TRUE(d.shell.has_window("workspace-evil1"));
  EXPECT_EQ(d.shell.call(page("main"), "count_workspace_windows"), Answer(true, "1"));
  ASSERT_TRUE(d.shell.close("w_workspace-evil1"));
  EXPECT_FALSE(d.shell.has_window("w_workspace-evil1")) << "a pop-up's close is not held";
  // During an app close the pop-up is not waited for.
  ASSERT_TRUE(d.shell.close("workspace-evil1")) << "held, its page asked";
  (void)d.shell.call(page("workspace-evil1"), "finalize_workspace_window_close");
  d.shell.request_exit(std::nullopt);
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(true, "null"));
  EXPECT_TRUE(d.shell.exited) << "the pop-ups named main and iwencai-login are not waited for";
}

TEST(DesktopCloseCommands, WithoutTheCoordinatorTheCommandsNameTheMissingState) {
  Desk d(/*coordinator=*/false);
  for (const char* name : {"finalize_main_window_close", "abort_app_close"}) {
    EXPECT_EQ(d.shell.call(page("main"), name), Answer(false, missing_state_refusal(name, "coordinator")));
  }
}

}  // namespace
}  // namespace orv
