#include "desktop/shell_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using Answer = std::pair<bool, std::string>;

shell::CommandCaller page(const std::string& label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

// The page commands as the desktop program dispatches them, on a fake shell.
struct Desk {
  test::TempDir dir;
  test::ScopedEnv env;
  shell::FakeWindowShell shell;
  std::shared_ptr<PythonServerOwner> owner = std::make_shared<PythonServerOwner>();

  explicit Desk(bool coordinator = true) {
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    env.set("ORVANTA_LOCAL_HISTORY_TOKEN", "tok");
    if (coordinator) app_close_wire(shell);
    shell.manage(owner);
    shell.manage(std::make_shared<RuntimePorts>(RuntimePorts{9001, 9000}));
    shell.set_command_admission([](const shell::CommandCaller&, std::string_view) { return Result<void>{}; });
    auto commands = std::make_shared<DesktopCommandEnv>(desktop_command_env());
    commands->opener = [](const std::string&) { return Result<void>{}; };
    commands->recreate.pause = [](std::chrono::milliseconds) {};
    install_desktop_commands(shell, std::move(commands));
    (void)shell.run([this](shell::RunEvent& e) { run_event_handler(shell, e); });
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
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(false, "主窗口退出握手无效"));
  d.shell.request_exit(std::nullopt);  // a quit
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(true, "null"));
  EXPECT_FALSE(d.shell.exited) << "the workspace window is still open";
  EXPECT_EQ(d.shell.call(page("workspace-ws_1"), "abort_app_close"), Answer(true, "null"));
  EXPECT_EQ(d.shell.call(page("main"), "open_workspace_window", R"({"workspaceId":"ws_2"})"), Answer(true, "null"));
  d.shell.request_exit(std::nullopt);
  EXPECT_EQ(d.shell.call(page("main"), "finalize_main_window_close"), Answer(true, "null"));
  EXPECT_EQ(d.shell.call(page("workspace-ws_2"), "finalize_workspace_window_close"), Answer(true, "null"));
  EXPECT_FALSE(d.shell.exited) << "ws_1 is open";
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

TEST(DesktopCloseCommands, WithoutTheCoordinatorTheCommandsNameTheMissingState) {
  Desk d(/*coordinator=*/false);
  for (const char* name : {"finalize_main_window_close", "abort_app_close"}) {
    EXPECT_EQ(d.shell.call(page("main"), name), Answer(false, missing_state_refusal(name, "coordinator")));
  }
}

}  // namespace
}  // namespace orv
