// The desktop start-up in process under a private X server: the whole
// sequence (sidecar, backend, health, menu, grants) opens the main window on
// the entry URL; the page sees the five frozen token globals; a window
// without the permission is refused with the ACL's text; the menu's reload
// reloads the main page; and the window shows the stand-in page (its PNG is
// kept as a test artefact and a few pixels are compared).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "backend/core/background_logging.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_run.hpp"
#include "desktop/app_setup.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "support/jsonl_file.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGlobalsProbe = R"JS(
  const names = ['__OV_LOCAL_HISTORY_TOKEN__', '__OV_INPROC_PORT__', '__OV_PYTHON_FALLBACK_PORT__',
                 '__OV_WINDOW_ROLE__', '__OV_WINDOW_ID__'];
  const frozen = names.every(n => {
    const d = Object.getOwnPropertyDescriptor(window, n);
    return d && d.writable === false && d.configurable === false && d.enumerable === false;
  });
  try { window.__OV_LOCAL_HISTORY_TOKEN__ = 'changed'; } catch (e) {}
  // The stand-in page shows the /health result once its fetch has finished.
  await new Promise(r => { const t = () => document.getElementById('health').className ? r() : setTimeout(t, 20); t(); });
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  return {frozen, token: window.__OV_LOCAL_HISTORY_TOKEN__, inproc: window.__OV_INPROC_PORT__,
          python: window.__OV_PYTHON_FALLBACK_PORT__, role: window.__OV_WINDOW_ROLE__,
          id: window.__OV_WINDOW_ID__, health: document.getElementById('health').className,
          search: location.search, title: document.title};)JS";

// A page call from the window's top frame; answers its outcome as text.
constexpr const char* kInvokeProbe = R"JS(
  try { await window.__ORV_SHELL__.invoke('open_workspace_window', {}); return 'resolved'; }
  catch (e) { return String(e && e.message !== undefined ? e.message : e); })JS";

TEST(DesktopStartup, MainWindowOpensOnTheEntryUrlWithTheTokenGlobals) {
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
  // The stand-in front end, found in the data folder's app folder.
  fs::create_directories(data.path() / "app-data" / "app");
  fs::create_directory_symlink(test::source_dir() / "resources" / "charting_library-master-main",
                               data.path() / "app-data" / "app" / "charting_library-master-main");
  for (const char* name : {"ORVANTA_INPROC_PORT", "ORVANTA_PYTHON_FALLBACK_PORT", "ORVANTA_APP_INSTANCE_ID",
                           "ORVANTA_LOCAL_HISTORY_TOKEN", "ORVANTA_LOG_DIR", "ORVANTA_CRASH_TRACE_ACCEPTANCE"}) {
    env.set(name, std::nullopt);
  }

  const fs::path artefacts = test::binary_dir() / "test-artifacts";
  fs::create_directories(artefacts);
  const std::string png = (artefacts / "desktop_main_window.png").string();

  AppContext context = build_app_context(AssetTable{}).value();
  shell::GtkWindowShell shell(shell::GtkShellOptions{"org.example.desktoptest", 2});
  app_shell_wire(shell, context.authority);

  int main_loads = 0;
  json globals;
  std::string refused;
  Result<void> snap = fail("not_taken");
  bool timed_out = false;
  shell.on_page_load([&](const std::string& label, const std::string&, shell::PageLoadStage stage) {
    if (stage != shell::PageLoadStage::finished) return;
    if (label == "popup-test") {
      shell.evaluate("popup-test", kInvokeProbe, [&](Result<std::string> r) {
        refused = r ? json::parse(*r).get<std::string>() : r.error().message;
        (void)shell.destroy("popup-test");
        (void)shell.activate_menu_action("reload_page");
      });
      return;
    }
    if (label != "main") return;
    if (++main_loads == 1) {
      shell.evaluate("main", kGlobalsProbe, [&](Result<std::string> r) {
        globals = r ? json::parse(*r) : json{{"error", r.error().message}};
        shell.snapshot_png("main", png, [&](Result<void> done) {
          snap = done;
          // A window that matches no grant, on the same local origin.
          auto ports = shell.state<RuntimePorts>();
          shell::WindowSpec popup;
          popup.label = "popup-test";
          popup.url = "http://127.0.0.1:" + std::to_string(ports->inproc) + "/";
          if (auto made = shell.create_window(popup); !made) {
            ADD_FAILURE() << made.error().message;
            shell.request_exit(1);
          }
        });
      });
      return;
    }
    shell.request_exit(0);  // the reload finished
  });
  g_timeout_add_seconds(
      120,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  auto ran = shell.run([](shell::RunEvent&) {});
  auto owner = shell.state<PythonServerOwner>();
  if (owner) owned_python_server_stop(*owner);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(timed_out);
  auto ports = shell.state<RuntimePorts>();
  ASSERT_TRUE(ports);
  ASSERT_TRUE(owner);

  const std::string token = std::getenv("ORVANTA_LOCAL_HISTORY_TOKEN");
  EXPECT_EQ(main_loads, 2);
  EXPECT_EQ(globals.value("frozen", false), true) << globals.dump();
  EXPECT_EQ(globals.value("token", ""), token);
  EXPECT_EQ(globals.value("inproc", 0), ports->inproc);
  EXPECT_EQ(globals.value("python", 0), ports->python_fallback);
  EXPECT_EQ(globals.value("role", ""), "main");
  EXPECT_EQ(globals.value("id", "x"), "");
  EXPECT_EQ(globals.value("search", ""), "?ov_local_history_token=" + token);
  EXPECT_EQ(globals.value("health", ""), "ok") << "the page's GET /health answered 200";
  EXPECT_EQ(globals.value("title", ""), "Orvanta");
  EXPECT_EQ(refused, "Command open_workspace_window not allowed by ACL");

  ASSERT_TRUE(snap) << snap.error().message;
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  ASSERT_NE(pb, nullptr) << (err ? err->message : "");
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), nch = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  auto is = [&](int x, int y, int r, int g, int b) {
    const guchar* p = px + y * stride + x * nch;
    return p[0] == r && p[1] == g && p[2] == b;
  };
  EXPECT_GE(w, 800);
  EXPECT_GE(h, 600);
  // The page background in the corners, and the green /health badge somewhere.
  EXPECT_TRUE(is(5, 5, 11, 18, 32));
  EXPECT_TRUE(is(w - 5, h - 5, 11, 18, 32));
  int green = 0;
  for (int y = 0; y < std::min(h, 400); ++y) {
    for (int x = 0; x < std::min(w, 800); ++x) green += is(x, y, 0x1F, 0x9D, 0x55);
  }
  EXPECT_GT(green, 100) << "the health badge is shown";
  g_object_unref(pb);

  // The web view's persistent data and cache: the program's folders there are
  // the user's alone, and no file in them keeps the entry URL's token.
  for (const fs::path& root : {data.path() / "xdg-data" / g_get_prgname(), data.path() / "xdg-cache" / g_get_prgname()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << root << " " << std::oct << (st.st_mode & 07777);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(token), std::string::npos) << e.path();
    }
  }

  // The start-up's host event, and the sampler's first memory sample.
  const fs::path runtime = data.path() / "app-data" / "runtime";
  webview_event_log(runtime, "test_marker");
  auto events = test::jsonl_until(runtime / "macos_webview_events.log", "event", "test_marker");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value("event", ""), "macos_host_started");
  (void)submit_runtime_log(host_sample_log_writer(), runtime, kMemorySamplesLog,
                           json{{"event", "test_marker"}});
  auto samples = test::jsonl_until(runtime / "macos_memory_samples.log", "event", "test_marker");
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front().value("event", ""), "macos_memory_pressure_sample");
  EXPECT_TRUE(samples.front().contains("system_pressure_level"));
}

}  // namespace
}  // namespace orv

#include "support/toolkit_leak_suppressions.hpp"
