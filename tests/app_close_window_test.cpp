// A real close of the main window under a private X server, with a standalone
// workspace window open: the close is held, both pages get their events, the
// workspace page stores a recovery copy and finishes its window, the main page
// confirms, and only then does the shell close the main window and exit 0.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "support/jsonl_file.hpp"
#include "support/page_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"
#include "desktop/workspace_windows.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The main page confirms at once; the workspace page takes a moment to save,
// so the main page's confirmation has to wait for it.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const invoke = (name, args) => window.__ORV_SHELL__.invoke(name, args || {});
if (q.get('ov_window_role') === 'workspace') {
  window.addEventListener('orvanta:workspace-close-requested', (e) => {
    if (!(e.detail && e.detail.appClose)) return;
    setTimeout(async () => {
      await invoke('preserve_workspace_window_recovery',
                   {workspaceId: q.get('ov_workspace_id'), snapshot: {state: {storage: {tabs: [1, 2]}}}});
      await invoke('finalize_workspace_window_close');
    }, 300);
  });
} else {
  window.addEventListener('orvanta:app-close-requested', () => invoke('finalize_main_window_close'));
}
</script></body></html>)HTML";

constexpr const char* kMainTitle = "orv-close-main";

// The toplevel with the main window's title, as the window manager sees it.
GtkWindow* main_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == kMainTitle) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

TEST(AppCloseWindows, ClosingTheMainWindowRunsTheHandshakeWithAWorkspaceWindowOpen) {
  test::TempDir data;
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (data.path() / "xdg-data").string());
  env.set("XDG_CACHE_HOME", (data.path() / "xdg-cache").string());
  env.set("XDG_CONFIG_HOME", (data.path() / "xdg-config").string());
  env.set("XDG_RUNTIME_DIR", data.path().string());  // 0700, as the toolkit's settings store wants it
  static test::XServer x;
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  if (!shell::GtkWindowShell::display_available()) GTEST_SKIP() << "GTK cannot open display";
  env.set("ORVANTA_APP_DATA_DIR", (data.path() / "app-data").string());
  env.set("ORVANTA_LOCAL_HISTORY_TOKEN", "tok-e2e");

  test::PageServer server(std::map<std::string, std::string>{{"/", kPage}});
  const RuntimePorts ports{server.port(), 1};
  const fs::path logs = data.path() / "logs";
  shell::GtkWindowShell shell(shell::GtkShellOptions{"org.example.closetest", 2});
  app_close_wire(shell);
  shell.manage(std::make_shared<LogFolder>(LogFolder{logs}));

  std::vector<std::string> calls;
  bool workspace_open_at_confirm = false;
  shell.set_command_admission([](const shell::CommandCaller&, std::string_view) { return Result<void>{}; });
  shell.set_command_handler([&](shell::CommandCall call) {
    const json args = json::parse(call.args_json, nullptr, false);
    Result<void> r;
    if (call.name == "finalize_main_window_close") {
      workspace_open_at_confirm = shell.has_window("workspace-ws_e2e");
      r = finalize_main_window_close(shell, call.caller, *shell.state<AppCloseCoordinator>());
    } else if (call.name == "finalize_workspace_window_close") {
      r = finalize_workspace_window_close(shell, call.caller);
    } else if (call.name == "preserve_workspace_window_recovery") {
      r = preserve_workspace_window_recovery(shell, call.caller, args.value("workspaceId", ""),
                                             args.value("snapshot", json()));
    } else {
      return false;
    }
    calls.push_back(call.caller.window_label + " " + call.name + (r ? "" : ": " + r.error().message));
    if (r) {
      call.reply.resolve();
    } else {
      call.reply.reject(r.error().message);
    }
    return true;
  });
  shell.on_page_load([&](const std::string& label, const std::string&, shell::PageLoadStage stage) {
    if (stage != shell::PageLoadStage::finished) return;
    if (label == "main") {
      auto opened = open_workspace_window(shell, shell::CommandCaller{"main", "main", "", false}, ports,
                                          "ws_e2e", [](const std::string&) { return true; });
      if (!opened) {
        ADD_FAILURE() << opened.error().message;
        shell.request_exit(1);
      }
    } else if (label == "workspace-ws_e2e") {
      GtkWindow* main = main_toplevel();
      if (!main) {
        ADD_FAILURE() << "main toplevel not found";
        shell.request_exit(1);
        return;
      }
      gtk_window_close(main);  // as the window manager's close button does
    }
  });
  shell.set_setup([&]() -> Result<void> {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    spec.title = kMainTitle;
    spec.width = 400;
    spec.height = 300;
    return shell.create_window(spec);
  });
  bool timed_out = false;
  struct Timeout {
    shell::GtkWindowShell* shell;
    bool* flag;
  } timeout{&shell, &timed_out};
  const guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timeout*>(data);
        *t->flag = true;
        t->shell->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      &timeout);

  auto ran = shell.run([&shell](shell::RunEvent& e) { run_event_handler(shell, e); });
  if (!timed_out) g_source_remove(watchdog);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(workspace_open_at_confirm) << "the main page confirmed while the workspace was still saving";
  EXPECT_EQ(calls, (std::vector<std::string>{"main finalize_main_window_close",
                                             "workspace-ws_e2e preserve_workspace_window_recovery",
                                             "workspace-ws_e2e finalize_workspace_window_close"}));

  const fs::path recovery = data.path() / "app-data" / "user_workspace" / "close-recovery";
  std::vector<json> copies;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(recovery, ec)) {
    std::ifstream in(e.path());
    copies.push_back(json::parse(in, nullptr, false));
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].dump(),
            R"({"snapshot":{"state":{"storage":{"tabs":[1,2]}}},"version":1,)"
            R"("window_owner":"workspace-ws_e2e","workspace_id":"ws_e2e"})");

  webview_event_log(logs, "test_marker");
  std::vector<std::string> events;
  for (const auto& r : test::jsonl_until(logs / "macos_webview_events.log", "event", "test_marker")) {
    events.push_back(r.value("event", "?") + (r.contains("window_role") ? " " + r.value("window_role", "?") : ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "macos_host_close_requested", "macos_host_window_destroyed workspace",
                        "macos_host_close_authorized", "macos_host_window_destroyed main"}));
}

}  // namespace
}  // namespace orv
