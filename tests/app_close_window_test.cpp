// A real close of the main window under a private X server, with a standalone
// workspace window open: the close is held, both pages get their events, the
// workspace page stores a recovery copy and finishes its window, the main page
// confirms, and only then does the shell close the main window and exit 0.
// Workspace windows whose web process has ended are not waited for.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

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

WebKitWebView* web_view_in(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = web_view_in(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Ends the web processes of the windows titled `title`, as a crash would.
int end_web_processes_of(const char* title) {
  int ended = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!t || std::string(t) != title) continue;
    if (WebKitWebView* view = web_view_in(GTK_WIDGET(l->data))) {
      webkit_web_view_terminate_web_process(view);
      ++ended;
    }
  }
  g_list_free(all);
  return ended;
}

// The desktop's close wiring on a real shell: the handshake's page commands,
// the window events, and the pages' ends; the pages come from a loopback
// server and write into a data folder of the test's own.
class AppCloseWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_DATA_HOME", (data.path() / "xdg-data").string());
    env.set("XDG_CACHE_HOME", (data.path() / "xdg-cache").string());
    env.set("XDG_CONFIG_HOME", (data.path() / "xdg-config").string());
    env.set("XDG_RUNTIME_DIR", data.path().string());  // 0700, as the toolkit's settings store wants it
    static test::XServer x;
    if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
    if (!shell::GtkWindowShell::display_available()) GTEST_SKIP() << "GTK cannot open display";
    env.set("ORVANTA_APP_DATA_DIR", (data.path() / "app-data").string());
    env.set("ORVANTA_LOCAL_HISTORY_TOKEN", "tok-e2e");
    app_close_wire(shell);
    shell.manage(std::make_shared<LogFolder>(LogFolder{logs}));
    shell.set_command_admission([](const shell::CommandCaller&, std::string_view) { return Result<void>{}; });
    shell.set_command_handler([this](shell::CommandCall call) { return handle(std::move(call)); });
    shell.on_web_content_terminated([this](const std::string& label, const std::string&) {
      app_close_page_ended(shell, label);
      if (on_ended) on_ended(label);
    });
  }

  bool handle(shell::CommandCall call) {
    const json args = json::parse(call.args_json, nullptr, false);
    Result<void> r;
    if (call.name == "finalize_main_window_close") {
      if (on_main_confirms) on_main_confirms();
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
  }

  Result<void> open_workspace(const std::string& id) {
    return open_workspace_window(shell, shell::CommandCaller{"main", "main", "", false}, ports, id,
                                 [](const std::string&) { return true; });
  }

  // Opens the main window, then runs the loop under the close wiring until the
  // application exits; a watchdog ends a run that hangs.
  Result<int> run_main_window() {
    shell.set_setup([&]() -> Result<void> {
      shell::WindowSpec spec;
      spec.label = "main";
      spec.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
      spec.title = kMainTitle;
      spec.width = 400;
      spec.height = 300;
      return shell.create_window(spec);
    });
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
    auto ran = shell.run([this](shell::RunEvent& e) { run_event_handler(shell, e); });
    if (!timed_out) g_source_remove(watchdog);
    return ran;
  }

  // The web view event records up to now, with the window role where there is one.
  std::vector<std::string> close_events() {
    webview_event_log(logs, "test_marker");
    std::vector<std::string> events;
    for (const auto& r : test::jsonl_until(logs / "macos_webview_events.log", "event", "test_marker")) {
      events.push_back(r.value("event", "?") + (r.contains("window_role") ? " " + r.value("window_role", "?") : ""));
    }
    return events;
  }

  test::TempDir data;
  test::ScopedEnv env;
  test::PageServer server{std::map<std::string, std::string>{{"/", kPage}}};
  const RuntimePorts ports{server.port(), 1};
  const fs::path logs = data.path() / "logs";
  shell::GtkWindowShell shell{shell::GtkShellOptions{"org.example.closetest", 2}};
  std::vector<std::string> calls;
  std::function<void()> on_main_confirms;
  std::function<void(const std::string& label)> on_ended;
  bool timed_out = false;
};

TEST_F(AppCloseWindows, ClosingTheMainWindowRunsTheHandshakeWithAWorkspaceWindowOpen) {
  bool workspace_open_at_confirm = false;
  on_main_confirms = [&] { workspace_open_at_confirm = shell.has_window("workspace-ws_e2e"); };
  shell.on_page_load([&](const std::string& label, const std::string&, shell::PageLoadStage stage) {
    if (stage != shell::PageLoadStage::finished) return;
    if (label == "main") {
      if (auto opened = open_workspace("ws_e2e"); !opened) {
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
  auto ran = run_main_window();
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

  EXPECT_EQ(close_events(), (std::vector<std::string>{
                        "macos_host_close_requested", "macos_host_window_destroyed workspace",
                        "macos_host_close_authorized", "macos_host_window_destroyed main"}));
}

// Two workspace windows whose web processes end: neither page can answer the
// close handshake any more. The close button of the first closes it; a close
// of the main window then waits for the main page alone, and the second dead
// window goes with the application.
TEST_F(AppCloseWindows, WorkspaceWindowsWhosePageEndedAreNotWaitedFor) {
  std::set<std::string> ended;
  bool first_closed_by_its_button = false;
  on_ended = [&](const std::string& label) {
    ended.insert(label);
    if (ended != std::set<std::string>{"workspace-ws_a", "workspace-ws_b"}) return;
    // Handled after the toolkit's signal, like a click that comes later.
    shell.post_main([&] {
      (void)shell.close("workspace-ws_a");  // the window's close button
      first_closed_by_its_button = !shell.has_window("workspace-ws_a");
      GtkWindow* main = main_toplevel();
      if (!main) {
        ADD_FAILURE() << "main toplevel not found";
        shell.request_exit(1);
        return;
      }
      gtk_window_close(main);
    });
  };
  int loaded = 0;
  shell.on_page_load([&](const std::string& label, const std::string&, shell::PageLoadStage stage) {
    if (stage != shell::PageLoadStage::finished) return;
    if (label == "main") {
      for (const char* id : {"ws_a", "ws_b"}) {
        if (auto opened = open_workspace(id); !opened) {
          ADD_FAILURE() << opened.error().message;
          shell.request_exit(1);
        }
      }
    } else if (++loaded == 2 && end_web_processes_of("Orvanta") != 2) {
      ADD_FAILURE() << "the workspace views were not found";
      shell.request_exit(1);
    }
  });
  auto ran = run_main_window();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(timed_out) << "the application waited for a window whose page had ended";
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(first_closed_by_its_button);
  EXPECT_EQ(calls, std::vector<std::string>{"main finalize_main_window_close"});
  EXPECT_EQ(close_events(), (std::vector<std::string>{
                                "macos_host_window_destroyed workspace", "macos_host_close_requested",
                                "macos_host_close_authorized", "macos_host_window_destroyed workspace",
                                "macos_host_window_destroyed main"}));
}

}  // namespace
}  // namespace orv
