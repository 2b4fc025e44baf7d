// The HK futures page commands end to end: a page in a real window under a
// private X server calls begin, execute and release through the shell's
// command channel; the commands run against the real engine, and a
// navigation of the window retires the page it registered again.
#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "desktop/shell_commands.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "hk_futures_runtime/hk_futures_runtime.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/gtk/gtk_test_display.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "support/page_server.hpp"
#include "support/test_paths.hpp"

namespace orv::hk {
namespace {

using nlohmann::json;

// Both addresses serve this same body, so the second load replaces the document without changing
// what the page contains.
constexpr const char* kHkPage = "<!doctype html><html><body>chart</body></html>";

TEST(HkFuturesRuntimeGtk, ThePageRunsTheThreeCommandsAndANavigationRetiresIt) {
  REQUIRE_DISPLAY();
  // The script's view of owner 'o' must find no session, so the store is emptied before the page
  // can reach the engine.
  cme::reset_source_session_store_for_testing();
  test::PageServer pages({{"/", kHkPage}, {"/next.html", kHkPage}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());

  // Retirement logs from a shell worker while the test thread polls the list, so both sides take
  // this mutex.
  std::mutex lines_mu;
  std::vector<std::string> lines;
  // Only the log sink is replaced; execute and release still reach the real engine.
  HkRuntimeHooks hooks = hk_engine_hooks();
  hooks.log_line = [&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  };
  auto registry = std::make_shared<HkFuturesPageRegistry>(hooks);

  shell::GtkWindowShell shell(shell::GtkShellOptions{"org.example.hktest", 2});
  // Admits any caller and command, so each refusal in the results comes from the runtime and not
  // from admission.
  shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> { return {}; });
  auto env = std::make_shared<DesktopCommandEnv>();
  // The command handlers and the window hook share one registry; with two, a navigation could not
  // retire the page that begin had registered.
  env->hk = hk_futures_command_handlers(registry);
  install_desktop_commands(shell, env);
  register_hk_window_pages(shell, registry);

  // Each outcome becomes an 'ok:' or 'err:' string, so a refused call does not end the sequence,
  // and awaiting each call keeps the order fixed. The last begin leaves page-b registered for the
  // navigation to retire.
  const char* script = R"JS(
    const call = async (cmd, args) => {
      try { return 'ok:' + JSON.stringify(await window.__ORV_SHELL__.invoke(cmd, args)); }
      catch (e) { return 'err:' + (e && e.message !== undefined ? e.message : e); }
    };
    const key = {pageKey: 'chart-1', pageId: 'page-a'};
    const out = [];
    out.push(await call('begin_hk_futures_page', key));
    out.push(await call('execute_hk_futures', {...key, request: {operation: 'source_session_view', owner: 'o'}}));
    out.push(await call('execute_hk_futures', {...key, request: {operation: 'history_plan'}}));
    out.push(await call('release_hk_futures_page', key));
    out.push(await call('execute_hk_futures', {...key, request: {operation: 'source_session_view', owner: 'o'}}));
    out.push(await call('begin_hk_futures_page', {pageKey: 'chart-1', pageId: 'page-b'}));
    return out;)JS";
  json results;
  bool timed_out = false, navigated = false;
  // The first finished load of "main" runs the script, and the finished load after the navigation
  // ends the loop. The navigation handler is called ahead of the filter because it needs the
  // started stage too.
  shell.on_page_load([&](const std::string& label, const std::string&, shell::PageLoadStage stage) {
    on_webview_navigation(shell, label, stage);
    if (stage != shell::PageLoadStage::finished || label != "main") return;
    if (navigated) {
      shell.request_exit(0);
      return;
    }
    shell.evaluate("main", script, [&](Result<std::string> r) {
      // A failed evaluation is stored as a plain string, which fails the array check after the
      // loop and shows its message there.
      results = r ? json::parse(*r) : json(r.error().message);
      navigated = true;
      (void)shell.load_url("main", origin + "/next.html");
    });
  });
  shell.set_setup([&]() -> Result<void> {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = origin + "/";
    spec.width = 400;
    spec.height = 300;
    return shell.create_window(spec);
  });
  // A watchdog: if the second load never finishes, the loop ends after 60 seconds with the flag
  // set, and the test fails instead of hanging.
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* flag = static_cast<std::pair<shell::GtkWindowShell*, bool*>*>(data);
        *flag->second = true;
        flag->first->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      new std::pair<shell::GtkWindowShell*, bool*>(&shell, &timed_out));
  auto ran = shell.run([](shell::RunEvent&) {});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(timed_out);
  ASSERT_TRUE(results.is_array() && results.size() == 6) << results.dump();
  // An engine failure resolves the command with the engine's reply.
  const std::string view = results[1].get<std::string>();
  ASSERT_TRUE(view.starts_with("ok:")) << view;
  // Compared as parsed JSON, so the order of members in the engine's text does not matter.
  EXPECT_EQ(json::parse(view.substr(3)), json({{"ok", false}, {"error", "futures_source_snapshot_required"}}));
  // With the view checked, the five left are, in order, begin, history_plan, release, execute
  // after release, and the second begin.
  results.erase(1);
  EXPECT_EQ(results, json::array({"ok:null", "err:hk_executor_operation_invalid", "ok:null",
                                  "err:hk_executor_page_retired", "ok:null"}))
      << results.dump();
  // The page of the second begin went with the navigation; its retirement
  // runs on a shell worker.
  EXPECT_EQ(registry->find("main", "chart-1"), nullptr);
  // The count is owners=0 because page-b applied no session before the navigation.
  auto retired = [&] {
    std::lock_guard lock(lines_mu);
    return std::find(lines.begin(), lines.end(), "hk_native.page_retired reason=navigation_started owners=0") !=
           lines.end();
  };
  // Polls up to 100 times at 10 ms, about one second in total.
  for (int i = 0; i < 100 && !retired(); ++i) g_usleep(10000);
  EXPECT_TRUE(retired());
  cme::reset_source_session_store_for_testing();
}

}  // namespace
}  // namespace orv::hk

// The leak checker skips the toolkit libraries' process-lifetime allocations.
#include "support/toolkit_leak_suppressions.hpp"
