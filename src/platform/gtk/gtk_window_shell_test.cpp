// Real windows under a private X server: pages load from a loopback server,
// the token script is visible in the top frame only and cannot be changed,
// page calls are judged per window, a close can be held, and what the window
// shows can be saved as PNG.
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/gtk/gtk_test_display.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/app_context.hpp"
#include "desktop/app_menu.hpp"
#include "desktop/app_run.hpp"
#include "desktop/main_window.hpp"
#include "platform/single_instance.hpp"
#include "backend/market_data/quote_row.hpp"
#include "support/child_process.hpp"
#include "support/comma_locale.hpp"
#include "support/deep_json.hpp"
#include "support/page_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "desktop/window_command_permissions.hpp"

namespace orv::shell {
namespace {

using nlohmann::json;


constexpr const char* kMainPage =
    "<!doctype html><html><body style='margin:0;background:#ff0000'>"
    "<div style='position:absolute;left:0;top:100px;width:100%;height:100px;"
    "background:#0000ff'></div>"
    "<iframe id='f' src='/frame.html' style='position:absolute;top:300px'></iframe>"
    "</body></html>";
constexpr const char* kFramePage = "<!doctype html><html><body>frame</body></html>";
// Records the keydowns the page itself sees.
constexpr const char* kKeysPage =
    "<!doctype html><html><body><input id='i'><script>window.__keys=[];"
    "document.addEventListener('keydown',e=>window.__keys.push((e.ctrlKey?'ctrl+':'')+"
    "(e.shiftKey?'shift+':'')+e.key.toLowerCase()));</script></body></html>";

// Runs the shell until `finish` is called; a watchdog ends a run that hangs
// so that the test fails with a message instead of blocking CI.
struct Harness {
  test::PageServer server{{{"/", kMainPage}, {"/frame.html", kFramePage}, {"/keys.html", kKeysPage}}};
  GtkWindowShell shell{GtkShellOptions{"org.example.shelltest", 2}};
  std::map<std::string, int> loads;  // finished loads per label
  std::function<void(const std::string& label)> on_loaded;
  bool timed_out = false;

  std::string origin() const { return local_origin(server.port()); }

  Result<int> run(SetupStep setup) {
    shell.on_page_load([this](const std::string& label, const std::string&, PageLoadStage st) {
      if (st != PageLoadStage::finished) return;
      ++loads[label];
      if (on_loaded) on_loaded(label);
    });
    shell.set_setup(std::move(setup));
    g_timeout_add_seconds(
        120,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Harness*>(data);
          h->timed_out = true;
          h->shell.request_exit(1);
          return G_SOURCE_REMOVE;
        },
        this);
    return shell.run([](RunEvent&) {});
  }
};

WindowSpec page_window(const std::string& label, const std::string& url) {
  WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = "test";
  spec.width = 400;
  spec.height = 500;
  spec.window_background = Rgba{11, 18, 32, 255};
  spec.webview_background = Rgba{11, 18, 32, 255};
  return spec;
}

TEST(GtkWindowShell, TokenGlobalsExistOnlyInTheTopFrameOfTheLocalOriginAndAreFrozen) {
  REQUIRE_DISPLAY();
  Harness h;
  // A quote and a backslash in the token must still give valid script.
  const std::string token = "tok\"en\\x";
  std::map<std::string, json> results;
  const char* probe = R"JS(
    const f = document.getElementById('f');
    await new Promise(r => {
      const done = () => f.contentDocument && f.contentDocument.readyState === 'complete' &&
                         f.contentWindow.location.pathname === '/frame.html';
      if (done()) r(); else f.addEventListener('load', () => r());
    });
    const d = Object.getOwnPropertyDescriptor(window, '__OV_LOCAL_HISTORY_TOKEN__') || {};
    try { window.__OV_LOCAL_HISTORY_TOKEN__ = 'changed'; } catch (e) {}
    let deleted;
    try { deleted = delete window.__OV_LOCAL_HISTORY_TOKEN__; } catch (e) { deleted = 'threw'; }
    return {
      token: window.__OV_LOCAL_HISTORY_TOKEN__ === undefined ? null : window.__OV_LOCAL_HISTORY_TOKEN__,
      inproc: window.__OV_INPROC_PORT__ === undefined ? null : window.__OV_INPROC_PORT__,
      python: window.__OV_PYTHON_FALLBACK_PORT__ === undefined ? null : window.__OV_PYTHON_FALLBACK_PORT__,
      role: window.__OV_WINDOW_ROLE__ === undefined ? null : window.__OV_WINDOW_ROLE__,
      id: window.__OV_WINDOW_ID__ === undefined ? null : window.__OV_WINDOW_ID__,
      writable: d.writable === undefined ? null : d.writable,
      configurable: d.configurable === undefined ? null : d.configurable,
      enumerable: d.enumerable === undefined ? null : d.enumerable,
      deleted: deleted,
      frameToken: '__OV_LOCAL_HISTORY_TOKEN__' in f.contentWindow,
      frameRole: '__OV_WINDOW_ROLE__' in f.contentWindow,
      frameBridge: '__ORV_SHELL__' in f.contentWindow,
      topBridge: '__ORV_SHELL__' in window,
    };)JS";
  h.on_loaded = [&](const std::string& label) {
    h.shell.evaluate(label, probe, [&, label](Result<std::string> r) {
      results[label] = r ? json::parse(*r) : json(r.error().message);
      if (results.size() == 3) h.shell.request_exit(0);
    });
  };
  auto code = h.run([&]() -> Result<void> {
    std::uint16_t port = h.server.port();
    WindowSpec main = page_window("main", h.origin() + "/");
    main.init_scripts = {local_token_init_script(h.origin(), token, port, 9000, "main", std::nullopt)};
    WindowSpec ws = page_window("workspace-42", h.origin() + "/");
    ws.init_scripts = {local_token_init_script(h.origin(), token, port, 9000, "workspace", "42")};
    // The same page under another name of the loopback host is another origin.
    WindowSpec other = page_window("other", "http://localhost:" + std::to_string(port) + "/");
    other.init_scripts = main.init_scripts;
    for (const WindowSpec* s : {&main, &ws, &other}) {
      if (auto r = h.shell.create_window(*s); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "pages did not load";

  struct Case {
    const char* label;
    json token, role, id;
  };
  const Case cases[] = {
      {"main", token, "main", ""},
      {"workspace-42", token, "workspace", "42"},
      {"other", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const json& r = results[c.label];
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["token"], c.token);
    EXPECT_EQ(r["role"], c.role);
    EXPECT_EQ(r["id"], c.id);
    EXPECT_FALSE(r["frameToken"].get<bool>());
    EXPECT_FALSE(r["frameRole"].get<bool>());
    EXPECT_FALSE(r["frameBridge"].get<bool>());
    EXPECT_TRUE(r["topBridge"].get<bool>());
    if (c.token.is_null()) continue;
    EXPECT_EQ(r["inproc"], h.server.port());
    EXPECT_EQ(r["python"], 9000);
    EXPECT_EQ(r["writable"], false);
    EXPECT_EQ(r["configurable"], false);
    EXPECT_EQ(r["enumerable"], false);
    EXPECT_EQ(r["deleted"], false);
  }
}

// Under the C locale the page still gets a language that Intl accepts: the
// main window's language comes from the locale, with the page's own for "C".
TEST(GtkWindowShell, PageLanguageUnderTheCLocaleIsOneIntlAccepts) {
  REQUIRE_DISPLAY();  // the toolkit starts in the test's own locale
  test::ScopedEnv env;  // the web process starts in the C locale
  env.set("LC_ALL", std::nullopt).set("LC_MESSAGES", std::nullopt).set("LANGUAGE", std::nullopt);
  env.set("LANG", "C.UTF-8");
  Harness h;
  json result;
  h.on_loaded = [&](const std::string& label) {
    h.shell.evaluate(label, R"JS(
      let formats;
      try { new Intl.DateTimeFormat(navigator.language).format(new Date(0)); formats = true; }
      catch (e) { formats = String(e); }
      return {language: navigator.language, formats: formats};)JS",
                     [&](Result<std::string> r) {
                       result = r ? json::parse(*r) : json(r.error().message);
                       h.shell.request_exit(0);
                     });
  };
  auto code = h.run([&]() -> Result<void> {
    WindowSpec spec = page_window("main", h.origin() + "/");
    spec.languages = {web_view_language()};
    return h.shell.create_window(spec);
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the page did not load";
  EXPECT_EQ(result["language"], "zh-CN") << result.dump();
  EXPECT_EQ(result["formats"], true) << result.dump();
}

// The WCAG contrast ratio of two sRGB pixels (0xAARRGGBB).
double contrast_ratio(std::uint32_t a, std::uint32_t b) {
  auto luminance = [](std::uint32_t p) {
    auto channel = [](std::uint32_t v) {
      const double c = v / 255.0;
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((p >> 16) & 255) + 0.7152 * channel((p >> 8) & 255) + 0.0722 * channel(p & 255);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The menu bar of a dark window: its most common colour (the background) and
// the colour that differs most from it (the text) must stay readable. And
// the 1440x900 main window on this 1280-wide screen fits it, centred.
TEST(GtkWindowShell, MenuBarIsReadableAndTheWindowFitsTheWorkArea) {
  REQUIRE_DISPLAY();
  Harness h;
  double contrast = 0;
  GdkRectangle frame{}, area{};
  h.on_loaded = [&](const std::string&) {
    GtkWindow* window = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title && std::string_view(title) == "fit-test") window = GTK_WINDOW(l->data);
    }
    g_list_free(toplevels);
    GtkWidget* bar = nullptr;
    if (window) {
      gtk_container_forall(
          GTK_CONTAINER(window),
          [](GtkWidget* child, gpointer data) {
            if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(data) = child;
          },
          &bar);
    }
    if (bar) {
      GtkAllocation at{};
      gtk_widget_get_allocation(bar, &at);
      const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
      const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
      cairo_t* cr = cairo_create(surface);
      gtk_widget_draw(GTK_WIDGET(window), cr);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      const unsigned char* data = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      std::map<std::uint32_t, int> counts;
      for (int y = at.y; y < at.y + at.height && y < height; ++y) {
        for (int x = at.x; x < at.x + at.width && x < width; ++x) {
          ++counts[*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF];
        }
      }
      std::uint32_t background = 0;
      for (const auto& [colour, n] : counts) {
        if (n > counts[background]) background = colour;
      }
      for (const auto& [colour, n] : counts) contrast = std::max(contrast, contrast_ratio(background, colour));
      cairo_surface_destroy(surface);
    }
    if (window) {
      gtk_window_get_position(window, &frame.x, &frame.y);
      gtk_window_get_size(window, &frame.width, &frame.height);
      GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
      if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
      gdk_monitor_get_workarea(monitor, &area);
    }
    h.shell.request_exit(0);
  };
  auto code = h.run([&]() -> Result<void> {
    if (auto menu = app_menu_build(h.shell); !menu) return menu;
    WindowSpec spec = page_window("main", h.origin() + "/");
    spec.title = "fit-test";
    spec.width = 1440;
    spec.height = 900;
    return h.shell.create_window(spec);
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the page did not load";
  EXPECT_GE(contrast, 4.5) << "menu bar text against its background";
  ASSERT_GT(area.width, 0);
  ASSERT_LT(area.width, 1440) << "the test needs a screen narrower than the window";
  EXPECT_EQ(frame.width, area.width);
  EXPECT_EQ(frame.height, 900);
  EXPECT_EQ(frame.x, area.x);
  EXPECT_GE(frame.y, area.y);
  EXPECT_LE(frame.y + frame.height, area.y + area.height);
  EXPECT_LE(std::abs((frame.y - area.y) - (area.y + area.height - frame.y - frame.height)), 1) << "centred";
}

// A view prepared before the window exists serves the window's first page:
// scripts given with the window run in it, the command channel answers and
// the languages given ahead apply; so does one prepared before the loop runs
// (once the toolkit is up), as the program prepares it.
TEST(GtkWindowShell, PreparedWebViewServesTheNextWindow) {
  REQUIRE_DISPLAY();
  for (const bool before_the_loop : {false, true}) {
    SCOPED_TRACE(before_the_loop ? "prepared before the loop" : "prepared in the setup step");
    Harness h;
    if (before_the_loop) h.shell.prepare_web_view(false, {"de-DE"});
    json result;
    h.on_loaded = [&](const std::string& label) {
      h.shell.evaluate(label, R"JS(
        let call;
        try { await window.__ORV_SHELL__.invoke('no_such_command', {}); call = 'answered'; }
        catch (e) { call = String(e); }
        return {role: window.__OV_WINDOW_ROLE__ === undefined ? null : window.__OV_WINDOW_ROLE__,
                language: navigator.language, call: call};)JS",
                       [&](Result<std::string> r) {
                         result = r ? json::parse(*r) : json(r.error().message);
                         h.shell.request_exit(0);
                       });
    };
    auto code = h.run([&]() -> Result<void> {
      if (!before_the_loop) h.shell.prepare_web_view(false, {"de-DE"});
      WindowSpec spec = page_window("main", h.origin() + "/");
      spec.init_scripts = {local_token_init_script(h.origin(), "token", h.server.port(), 9000, "main", std::nullopt)};
      return h.shell.create_window(spec);
    });
    ASSERT_TRUE(code.has_value()) << code.error().message;
    ASSERT_FALSE(h.timed_out) << "the page did not load";
    EXPECT_EQ(result["role"], "main") << result.dump();
    EXPECT_EQ(result["language"], "de-DE") << result.dump();
    EXPECT_NE(result["call"].get<std::string>().find("no_such_command"), std::string::npos) << result.dump();
  }
}

TEST(GtkWindowShell, PageCallsAreJudgedByWindowLabelAndOrigin) {
  REQUIRE_DISPLAY();
  Harness h;
  AppContext ctx = build_app_context(AssetTable{}).value();
  std::vector<std::string> handled;  // "label:command" that reached the handler
  h.shell.set_command_admission([&](const CommandCaller& caller, std::string_view command) {
    return admit_window_command(*ctx.authority, h.server.port(), caller, command);
  });
  h.shell.set_command_handler([&](CommandCall call) {
    handled.push_back(call.caller.window_label + ":" + call.name);
    if (call.name == "check_orvanta_update") {
      // A task command answers from the worker pool.
      h.shell.spawn([reply = call.reply] { reply.resolve(R"({"available":false})"); });
      return true;
    }
    if (call.name == "minimize_current_window" || call.name == "finalize_workspace_window_close") {
      call.reply.resolve();
      return true;
    }
    return false;
  });
  const char* probe = R"JS(
    const out = {};
    for (const cmd of ['minimize_current_window', 'finalize_workspace_window_close',
                       'check_orvanta_update', 'no_such_command']) {
      try { out[cmd] = 'ok:' + JSON.stringify(await window.__ORV_SHELL__.invoke(cmd, {})); }
      catch (e) { out[cmd] = 'err:' + (e && e.message !== undefined ? e.message : e); }
    }
    // A forged message without the view's secret.
    const m = window.webkit.messageHandlers.orvShellIpc;
    try { await m.postMessage({n: 'guess', cmd: 'minimize_current_window', args: {}}); out.forged = 'ok'; }
    catch (e) { out.forged = 'err:' + (e && e.message !== undefined ? e.message : e); }
    return out;)JS";
  std::map<std::string, json> results;
  h.on_loaded = [&](const std::string& label) {
    h.shell.evaluate(label, probe, [&, label](Result<std::string> r) {
      results[label] = r ? json::parse(*r) : json(r.error().message);
      if (results.size() == 3) h.shell.request_exit(0);
    });
  };
  auto code = h.run([&]() -> Result<void> {
    if (auto r = grant_window_permissions(*ctx.authority, h.server.port()); !r) return r;
    for (const char* label : {"main", "workspace-7", "popup-1"}) {
      if (auto r = h.shell.create_window(page_window(label, h.origin() + "/")); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "pages did not answer";

  auto refused = [](const char* cmd) { return "err:Command " + std::string(cmd) + " not allowed by ACL"; };
  struct Case {
    const char* label;
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"main", "minimize_current_window", "ok:null"},
      {"main", "finalize_workspace_window_close", refused("finalize_workspace_window_close")},
      {"main", "check_orvanta_update", R"(ok:{"available":false})"},
      {"main", "no_such_command", refused("no_such_command")},
      {"workspace-7", "minimize_current_window", "ok:null"},
      {"workspace-7", "finalize_workspace_window_close", "ok:null"},
      {"workspace-7", "check_orvanta_update", refused("check_orvanta_update")},
      {"popup-1", "minimize_current_window", refused("minimize_current_window")},
      {"popup-1", "check_orvanta_update", refused("check_orvanta_update")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    ASSERT_TRUE(results[c.label].is_object()) << results[c.label].dump();
    EXPECT_EQ(results[c.label][c.command], c.expected);
  }
  for (const char* label : {"main", "workspace-7", "popup-1"}) {
    EXPECT_EQ(results[label]["forged"], refused("minimize_current_window")) << label;
  }
  // Refused calls never reach the handler.
  std::vector<std::string> expected = {"main:minimize_current_window", "main:check_orvanta_update",
                                       "workspace-7:minimize_current_window",
                                       "workspace-7:finalize_workspace_window_close"};
  std::sort(handled.begin(), handled.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handled, expected);
}

// GTK takes the user's locale when it starts; numbers keep the C form under
// one whose decimal separator is a comma.
TEST(GtkWindowShell, NumbersKeepTheCFormUnderACommaDecimalLocale) {
  test::TempDir dir;
  if (std::string why = test::provide_comma_locale(dir.path()); !why.empty()) GTEST_SKIP() << why;
  test::ScopedEnv env;
  env.set("LC_ALL", std::nullopt).set("LC_NUMERIC", std::nullopt).set("LC_CTYPE", std::nullopt);
  env.set("LANG", test::kCommaLocale);
  REQUIRE_DISPLAY();
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), test::kCommaLocale);  // the environment's, as GTK sets it
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 10.5);
  EXPECT_STREQ(text, "10.5");
  EXPECT_EQ(market::parse_float_literal("10.5"), 10.5);
}

// A page message is read without building its arguments: the name and the
// secret come out however deep the arguments nest, the arguments as the page
// wrote them. A lone UTF-16 surrogate escape (JSON.stringify writes one for a
// string cut inside a pair) reads as U+FFFD, anywhere in the message.
TEST(GtkWindowShell, PageMessagesKeepTheirNameAndReadLoneSurrogatesAsReplacement) {
  for (const auto& [depth, deep] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    const std::string args = test::nested_arrays(depth - 1);
    const PageMessage m = read_page_message(R"({"n":"secret","cmd":"minimize_current_window","args":)" + args + "}");
    EXPECT_EQ(m.nonce, "secret");
    EXPECT_EQ(m.name, "minimize_current_window");
    EXPECT_EQ(m.args, args);
  }
  struct Case {
    const char* what;
    std::string message, name, args, nonce;
  };
  const std::string head = R"({"n":"s","cmd":"c","args":)";
  const Case cases[] = {
      {"a lone high surrogate", head + R"({"t":"a\ud83d"}})", "c", R"({"t":"a\ufffd"})", "s"},
      {"in the name", R"({"n":"s","cmd":"c\udc00","args":{}})", "c\xEF\xBF\xBD", "{}", "s"},
      {"the last of a repeated member", R"({"n":"a","cmd":"c","n":"s"})", "c", "{}", "s"},
      {"no arguments", R"({"n":"s","cmd":"c"})", "c", "{}", "s"},
      {"blanks between the members", " {\n\"n\" : \"s\" ,\"cmd\":\"c\", \"args\" : [ 1 ] } ", "c", "[ 1 ]", "s"},
      {"not an object", R"(["s","c"])", "", "{}", ""},
      {"cut short", R"({"n":"s","cmd":"c","args":{"a":[1)", "", "{}", ""},
      {"a secret that is no string", R"({"n":1,"cmd":"c"})", "c", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PageMessage m = read_page_message(c.message);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.args, c.args);
    EXPECT_EQ(m.nonce, c.nonce);
  }
}

// The same through a real view: calls nested at the cap and past it reach the
// handler under their names, with their arguments as sent (the command reading
// them refuses what nests too deep, naming its key).
TEST(GtkWindowShell, PageCallsNestedPastTheCapKeepTheirName) {
  REQUIRE_DISPLAY();
  Harness h;
  std::vector<std::string> handled;  // name and size of the arguments that reached the handler
  h.shell.set_command_admission([](const CommandCaller&, std::string_view) -> Result<void> { return {}; });
  h.shell.set_command_handler([&](CommandCall call) {
    handled.push_back(call.name + " " + std::to_string(call.args_json.size()));
    call.reply.resolve();
    return true;
  });
  // Each message is {n, cmd, args}: its arguments nest one level less than it.
  const std::string probe =
      "const out = {};\n"
      "for (const d of [" + std::to_string(kJsonDocumentMaxDepth) + ", " + std::to_string(kJsonDocumentMaxDepth + 1) +
      "]) {\n"
      "  let a = []; for (let i = 2; i < d; i++) a = [a];\n"
      "  try { out[d] = 'ok:' + JSON.stringify(await window.__ORV_SHELL__.invoke('minimize_current_window', a)); }\n"
      "  catch (e) { out[d] = 'err:' + (e && e.message !== undefined ? e.message : e); }\n"
      "}\n"
      "return out;";
  json results;
  h.on_loaded = [&](const std::string& label) {
    h.shell.evaluate(label, probe, [&](Result<std::string> r) {
      results = r ? json::parse(*r) : json(r.error().message);
      h.shell.request_exit(0);
    });
  };
  auto code = h.run([&]() -> Result<void> { return h.shell.create_window(page_window("main", h.origin() + "/")); });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the page did not answer";
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results[std::to_string(kJsonDocumentMaxDepth)], "ok:null");
  EXPECT_EQ(results[std::to_string(kJsonDocumentMaxDepth + 1)], "ok:null");
  EXPECT_EQ(handled, (std::vector<std::string>{
                         "minimize_current_window " + std::to_string(2 * (kJsonDocumentMaxDepth - 1)),
                         "minimize_current_window " + std::to_string(2 * kJsonDocumentMaxDepth)}));
}

// Hands a key press to the window's accelerator handling, as a keyboard would.
bool press_key(GtkWindow* window, guint keyval, GdkModifierType mods) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return false;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gdk_window)),
                                         keyval, &keys, &n) || n == 0) {
    return false;
  }
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gdk_window));
  ev->key.keyval = keyval;
  ev->key.state = mods;
  ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  ev->key.group = static_cast<guint8>(keys[0].group);
  ev->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk_window))));
  g_free(keys);
  bool handled = gtk_window_activate_key(window, &ev->key);
  gdk_event_free(ev);
  return handled;
}

GtkWidget* find_web_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

GtkWindow* application_window() {
  GtkWindow* top = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) top = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return top;
}

// A key press and release through GTK's whole key path, as the X server
// would deliver them: the window's accelerators first, then the focus widget.
bool type_key(GtkWindow* window, guint keyval, GdkModifierType mods) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return false;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) || n == 0)
    return false;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gdk_window));
    ev->key.keyval = keyval;
    ev->key.state = mods;
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    ev->key.group = static_cast<guint8>(keys[0].group);
    ev->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
  return true;
}

// The editing items' keys belong to the page: Ctrl+Z, Ctrl+Shift+Z and Ctrl+C
// reach its own keydown handler. The items still show their keys, and
// "隐藏其他" stays in the menu, insensitive.
TEST(GtkWindowShell, EditingKeysReachThePageAndHideOthersIsInsensitive) {
  REQUIRE_DISPLAY();
  Harness h;
  std::string seen;
  std::function<void(int)> poll_keys = [&](int tries_left) {
    h.shell.evaluate("main", "return JSON.stringify(window.__keys);", [&, tries_left](Result<std::string> r) {
      seen = r ? *r : "error: " + r.error().message;
      if (seen.find("ctrl+c") != std::string::npos || tries_left == 0) {  // the last key typed
        h.shell.request_exit(0);
        return;
      }
      g_timeout_add(
          50,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            delete static_cast<std::function<void()>*>(data);
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([&, tries_left] { poll_keys(tries_left - 1); }));
    });
  };
  bool hide_others_enabled = true;
  std::vector<std::string> undo_keys;
  std::string undo_label_accel;
  // Reads the menu state of the shell's own application (the process may
  // hold applications of earlier tests).
  auto read_menu_state = [&](GtkApplication* app) {
    if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app), "hide-others")) {
      hide_others_enabled = g_action_get_enabled(a);
    }
    gchar** accels = gtk_application_get_accels_for_action(app, "app.undo");
    for (gchar** a = accels; a && *a; ++a) undo_keys.emplace_back(*a);
    g_strfreev(accels);
    // The accelerator label the menu shows for the undo item.
    std::function<void(GMenuModel*)> scan = [&](GMenuModel* model) {
      for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* action = nullptr;
        gchar* accel = nullptr;
        if (g_menu_model_get_item_attribute(model, i, "action", "s", &action) &&
            std::string(action) == "app.undo" && g_menu_model_get_item_attribute(model, i, "accel", "s", &accel)) {
          undo_label_accel = accel;
        }
        g_free(action);
        g_free(accel);
        GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
        GMenuModel* child = nullptr;
        while (g_menu_link_iter_get_next(links, nullptr, &child)) {
          scan(child);
          g_object_unref(child);
        }
        g_object_unref(links);
      }
    };
    if (GMenuModel* bar = gtk_application_get_menubar(app)) scan(bar);
  };
  h.on_loaded = [&](const std::string& label) {
    if (label != "main") return;
    h.shell.evaluate("main", "document.getElementById('i').focus(); return 1;", [&](Result<std::string>) {
      GtkWindow* top = application_window();
      GtkWidget* view = top ? find_web_view(GTK_WIDGET(top)) : nullptr;
      if (!view) {
        ADD_FAILURE() << "no web view";
        h.shell.request_exit(1);
        return;
      }
      if (GtkApplication* app = gtk_window_get_application(top)) read_menu_state(app);
      gtk_widget_grab_focus(view);
      const auto ctrl = GDK_CONTROL_MASK;
      const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
      EXPECT_TRUE(type_key(top, GDK_KEY_z, ctrl));
      EXPECT_TRUE(type_key(top, GDK_KEY_Z, ctrl_shift));
      EXPECT_TRUE(type_key(top, GDK_KEY_c, ctrl));
      poll_keys(20);
    });
  };
  auto code = h.run([&]() -> Result<void> {
    if (auto r = app_menu_build(h.shell); !r) return r;
    return h.shell.create_window(page_window("main", h.origin() + "/keys.html"));
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out);
  // The evaluation answers the page's JSON text as a JSON string.
  json keys = json::parse(seen, nullptr, false);
  if (keys.is_string()) keys = json::parse(keys.get<std::string>(), nullptr, false);
  EXPECT_EQ(keys, json({"ctrl+z", "ctrl+shift+z", "ctrl+c"})) << seen;
  EXPECT_FALSE(hide_others_enabled);
  EXPECT_EQ(undo_keys, std::vector<std::string>{});
  EXPECT_EQ(undo_label_accel, "<Primary>z");
}

// The menus, refusal texts and stand-in page are Chinese: a Chinese label
// must draw glyphs, not boxes.
TEST(GtkWindowShell, ChineseLabelsDrawGlyphs) {
  REQUIRE_DISPLAY();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto draw = [](const char* text, int* unknown) {
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), (std::string("<span font='Sans 28'>") + text + "</span>").c_str());
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show_all(window);
    while (gtk_events_pending()) gtk_main_iteration();
    *unknown = pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label)));
    GdkPixbuf* shot = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window));
    std::string pixels;
    if (shot) {
      const int h = gdk_pixbuf_get_height(shot), stride = gdk_pixbuf_get_rowstride(shot);
      pixels.assign(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(shot)), static_cast<std::size_t>(h * stride));
      g_object_unref(shot);
    }
    gtk_widget_destroy(window);
    return pixels;
  };
  int unknown_menu = -1, unknown_other = -1, unknown_tofu = -1;
  const std::string menu = draw("隐藏其他", &unknown_menu);
  const std::string other = draw("隐藏其它", &unknown_other);  // one character differs
  const std::string tofu = draw("\uE000\uE001\uE002\uE003", &unknown_tofu);
  ASSERT_FALSE(menu.empty());
  EXPECT_GT(unknown_tofu, 0) << "the private-use characters should have no glyph";
  EXPECT_EQ(unknown_menu, 0) << "no font draws 隐藏其他 (install a CJK font)";
  EXPECT_EQ(unknown_other, 0);
  // Glyphs differ where the characters differ; boxes would not tell them apart
  // from the private-use boxes.
  EXPECT_NE(menu, other);
  EXPECT_NE(menu, tofu);
}

TEST(GtkWindowShell, SnapshotMenuReloadAndHeldClose) {
  REQUIRE_DISPLAY();
  Harness h;
  test::TempDir dir;
  const std::string png = (dir.path() / "main.png").string();
  bool hold_close = true;
  std::vector<std::string> events;
  std::vector<std::string> run_events;
  h.shell.on_window_event([&](WindowEvent& ev) {
    if (ev.kind == WindowEventKind::close_requested) {
      events.push_back("close_requested " + ev.label);
      ev.prevent_close = hold_close;
    } else if (ev.kind == WindowEventKind::destroyed) {
      events.push_back("destroyed " + ev.label);
    }
  });
  h.shell.on_menu_event([&](const std::string& id) { menu_reload_handler(h.shell, id); });
  Result<void> snap = fail("not_taken");
  h.on_loaded = [&](const std::string& label) {
    if (label != "main") return;
    if (h.loads["main"] == 1) {
      // The first paint may lag the load: wait for two animation frames.
      h.shell.evaluate("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                       [&](Result<std::string>) {
                         h.shell.snapshot_png("main", png, [&](Result<void> r) {
                           snap = r;
                           // Ctrl+R, the reload item's accelerator, reloads the main window.
                           GtkWidget* top = nullptr;
                           GList* all = gtk_window_list_toplevels();
                           for (GList* l = all; l; l = l->next) {
                             if (GTK_IS_APPLICATION_WINDOW(l->data)) top = GTK_WIDGET(l->data);
                           }
                           g_list_free(all);
                           if (!top || !press_key(GTK_WINDOW(top), GDK_KEY_r, GDK_CONTROL_MASK)) {
                             ADD_FAILURE() << "could not send Ctrl+R";
                             (void)h.shell.activate_menu_action("reload_page");
                           }
                         });
                       });
      return;
    }
    // Second load came from the menu. A held close keeps the window.
    (void)h.shell.close("main");
    EXPECT_TRUE(h.shell.has_window("main"));
    hold_close = false;
    (void)h.shell.close("main");  // destroyed; the last window gone asks to exit
  };
  auto code = h.run([&]() -> Result<void> {
    if (auto r = app_menu_build(h.shell); !r) return r;
    return h.shell.create_window(page_window("main", h.origin() + "/"));
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the window did not finish";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(h.loads["main"], 2);
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested main", "close_requested main",
                                              "destroyed main"}));
  ASSERT_TRUE(snap.has_value()) << snap.error().message;

  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  ASSERT_NE(pb, nullptr) << (err ? err->message : "");
  int stride = gdk_pixbuf_get_rowstride(pb), nch = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  auto at = [&](int x, int y) {
    const guchar* p = px + y * stride + x * nch;
    return Rgba{p[0], p[1], p[2], 255};
  };
  EXPECT_GE(gdk_pixbuf_get_width(pb), 200);
  EXPECT_GE(gdk_pixbuf_get_height(pb), 250);
  struct Probe {
    int x, y;
    Rgba colour;
  };
  for (const Probe& p : {Probe{10, 10, {255, 0, 0, 255}}, Probe{150, 50, {255, 0, 0, 255}},
                         Probe{10, 150, {0, 0, 255, 255}}, Probe{150, 190, {0, 0, 255, 255}},
                         Probe{10, 250, {255, 0, 0, 255}}}) {
    Rgba got = at(p.x, p.y);
    EXPECT_EQ(got, p.colour) << "pixel " << p.x << "," << p.y << " is " << int(got.r) << ","
                             << int(got.g) << "," << int(got.b);
  }
  g_object_unref(pb);
}

TEST(GtkWindowShell, NavigationHandlerRefusesAndAllows) {
  REQUIRE_DISPLAY();
  Harness h;
  std::vector<std::string> asked;
  std::string path_after_refusal;
  WindowSpec spec = page_window("main", h.origin() + "/");
  spec.navigation = [&](const std::string& url) {
    asked.push_back(url.substr(h.origin().size()));
    if (url.ends_with("/blocked")) {
      // Refused: the page stays; then go somewhere allowed.
      h.shell.post_main([&] {
        h.shell.evaluate("main", "return location.pathname;", [&](Result<std::string> r) {
          path_after_refusal = r ? *r : r.error().message;
          (void)h.shell.load_url("main", h.origin() + "/frame.html");
        });
      });
      return false;
    }
    return true;
  };
  h.on_loaded = [&](const std::string&) {
    auto url = h.shell.url("main");
    if (url && url->ends_with("/frame.html")) {
      h.shell.request_exit(0);
    } else if (h.loads["main"] == 1) {
      (void)h.shell.eval_script("main", "location.href = '/blocked';");
    }
  };
  auto code = h.run([&]() -> Result<void> { return h.shell.create_window(spec); });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "navigations did not happen";
  EXPECT_EQ(path_after_refusal, "\"/\"");
  // The page's own frame load is asked about as well.
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/frame.html", "/blocked", "/frame.html"}));
  EXPECT_EQ(h.loads["main"], 2);
}

TEST(GtkWindowShell, EphemeralWindowsKeepTheirStorageToThemselves) {
  REQUIRE_DISPLAY();
  Harness h;
  std::map<std::string, std::string> seen;
  // The private window and shared-1 write their keys, then the shared windows
  // read (waiting for shared-1's write to reach them), then the private one.
  const std::string read_script =
      "for (let i = 0; i < 300 && localStorage.getItem('shared') === null; i++)"
      "  await new Promise(r => setTimeout(r, 10));"
      "return String(localStorage.getItem('private')) + ',' + String(localStorage.getItem('shared'));";
  const std::string read_now =
      "return String(localStorage.getItem('private')) + ',' + String(localStorage.getItem('shared'));";
  std::function<void(std::size_t)> read_from = [&](std::size_t i) {
    static const char* order[] = {"shared-1", "shared-2", "private"};
    if (i == 3) {
      h.shell.request_exit(0);
      return;
    }
    const char* label = order[i];
    h.shell.evaluate(label, i < 2 ? read_script : read_now, [&, label, i](Result<std::string> r) {
      seen[label] = r ? json::parse(*r).get<std::string>() : r.error().message;
      read_from(i + 1);
    });
  };
  auto read_all = [&] { read_from(0); };
  int written = 0;
  // Only shared-1 writes the shared key: two writers would race, and which
  // value each window sees first would depend on the web processes' timing.
  h.on_loaded = [&](const std::string& label) {
    std::string key = label == "private" ? "private" : "shared";
    std::string script = label == "shared-2" ? std::string("return 1;")
                                             : "localStorage.setItem('" + key + "', '" + label + "'); return 1;";
    h.shell.evaluate(label, script, [&](Result<std::string>) {
      if (++written == 3) read_all();
    });
  };
  auto code = h.run([&]() -> Result<void> {
    WindowSpec priv = page_window("private", h.origin() + "/frame.html");
    priv.ephemeral_data = true;
    if (auto r = h.shell.create_window(priv); !r) return r;
    if (auto r = h.shell.create_window(page_window("shared-1", h.origin() + "/frame.html")); !r) return r;
    return h.shell.create_window(page_window("shared-2", h.origin() + "/frame.html"));
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "windows did not answer";
  EXPECT_EQ(seen["private"], "private,null");
  // The two shared windows see one storage: shared-1's value reaches shared-2.
  EXPECT_EQ(seen["shared-1"], "null,shared-1");
  EXPECT_EQ(seen["shared-2"], "null,shared-1");
}

// Files below `root` (links not followed) whose bytes hold `text`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The entry page's address carries the run's token. After a page with its own
// subresources loaded and the window moved on (which is when the web view's
// disk cache writes what it learnt of that page, under the page's address),
// no file of the web view's data or cache folders holds the token, and both
// folders and what is in them are the user's alone.
TEST(GtkWindowShell, WebViewFoldersArePrivateAndKeepNoTokenAddress) {
  REQUIRE_DISPLAY();
  const std::string token = "tok-" + std::to_string(::getpid()) + "-Zq81cV";
  Harness h;
  test::PageServer pages{{{"/", "<!doctype html><html><head><link rel='stylesheet' href='/s.css'>"
                                "<script src='/a.js'></script></head><body><img src='/i.png'>entry</body></html>"},
                          {"/s.css", "body{color:#123456}"},
                          {"/a.js", "window.__a=1;"},
                          {"/i.png", "not an image"},
                          {"/next.html", "<!doctype html><html><body>next</body></html>"}}};
  // Where the web view keeps them: the program's folders in the user's data
  // and cache folders (private ones of this test program).
  const std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / g_get_prgname();
  const std::filesystem::path cache_dir = std::filesystem::path(g_get_user_cache_dir()) / g_get_prgname();
  std::vector<std::string> holding;
  int polls = 0;
  h.on_loaded = [&](const std::string&) {
    if (h.loads["main"] == 1) {
      h.shell.evaluate("main", "location.href = '/next.html'; return 1;", [](Result<std::string>) {});
      return;
    }
    // Moved on: a disk cache writes what it learnt of the entry page within
    // moments (about half a second here); two seconds without it suffice.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<std::function<bool()>*>(data);
          return (*self)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::function<bool()>([&] {
          holding = files_holding(cache_dir, token);
          for (const auto& f : files_holding(data_dir, token)) holding.push_back(f);
          if (holding.empty() && ++polls < 40) return true;
          h.shell.request_exit(0);
          return false;
        }));
  };
  auto code = h.run([&]() -> Result<void> {
    return h.shell.create_window(
        page_window("main", local_origin(pages.port()) + "/?ov_local_history_token=" + token));
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the pages did not load";
  EXPECT_EQ(h.loads["main"], 2);
  EXPECT_TRUE(holding.empty()) << holding.front();
  for (const std::filesystem::path& root : {data_dir, cache_dir}) {
    struct stat st{};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << root << " " << std::oct << (st.st_mode & 07777);
  }
}

TEST(GtkWindowShell, SecondLaunchReachesTheRunningShell) {
  REQUIRE_DISPLAY();
  Harness h;
  test::TempDir dir;
  const auto sock = dir.path() / single_instance_socket_name("org.example.shelltest");
  std::vector<HandOver> heard;
  auto installed = install_single_instance(h.shell, sock, HandOver{{"first"}, "/"},
                                           [&](const HandOver& second) {
                                             heard.push_back(second);
                                             on_second_instance(h.shell, second.args, second.cwd);
                                             h.shell.request_exit(0);
                                           });
  ASSERT_TRUE(installed && *installed);
  pid_t child = -1;
  h.on_loaded = [&](const std::string&) {
    (void)h.shell.minimize("main");
    child = test::fork_bound([&] {
      // The second launch: hand over and end, touching no toolkit state.
      auto r = SingleInstance::acquire(sock, HandOver{{"--second", "x"}, "/home/u"});
      return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
    });
  };
  auto code = h.run([&]() -> Result<void> {
    return h.shell.create_window(page_window("main", h.origin() + "/frame.html"));
  });
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the hand-over did not arrive";
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (HandOver{{"--second", "x"}, "/home/u"}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A launch while the running instance's main thread is busy (here its setup
// step, held until that launch has ended) is confirmed all the same; its
// hand-over reaches the main thread once the loop runs.
TEST(GtkWindowShell, SecondLaunchIsConfirmedWhileTheMainThreadIsBusy) {
  REQUIRE_DISPLAY();
  Harness h;
  test::TempDir dir;
  const auto sock = dir.path() / single_instance_socket_name("org.example.shelltest");
  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<HandOver> heard;
  bool on_main_thread = false;
  auto installed = install_single_instance(h.shell, sock, HandOver{{"first"}, "/"},
                                           [&](const HandOver& second) {
                                             heard.push_back(second);
                                             on_main_thread = std::this_thread::get_id() == main_thread;
                                             h.shell.request_exit(0);
                                           });
  ASSERT_TRUE(installed && *installed);
  int status = -1;
  auto code = h.run([&]() -> Result<void> {
    const pid_t child = test::fork_bound([&] {
      auto r = SingleInstance::acquire(sock, HandOver{{"--busy"}, "/home/u"});
      return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
    });
    if (child > 0) ::waitpid(child, &status, 0);
    return {};
  });
  ASSERT_TRUE(code.has_value()) << code.error().message;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second launch was not confirmed";
  ASSERT_FALSE(h.timed_out) << "the hand-over did not arrive";
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (HandOver{{"--busy"}, "/home/u"}));
  EXPECT_TRUE(on_main_thread);
}

// A client of the instance's socket that sends a byte every 500 ms (or
// nothing) and never finishes, waiting for a byte on `stop`. Ends with 0 when
// the stop came while its connection was open, 1 when the instance closed the
// connection first, 2 after 20 s without either, 3 when it cannot connect.
// Async-signal-safe: it runs in a forked child.
int slow_hand_over_client(const char* sock, bool dribbles, int ready, int stop) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  if (::write(ready, "r", 1) != 1) return 3;
  for (int i = 0; i < 40; ++i) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    (void)::poll(p, 2, 500);
    if (p[0].revents != 0) return 1;
    if (p[1].revents != 0) return 0;
    if (dribbles) (void)::send(fd, "O", 1, MSG_NOSIGNAL);
  }
  return 2;
}

// Clients that send their hand-over slowly, or never, do not hold the main
// loop: while both are still connected, a real second launch is confirmed and
// its hand-over runs on the main loop.
TEST(GtkWindowShell, SlowHandOverClientsDoNotHoldTheMainLoop) {
  REQUIRE_DISPLAY();
  Harness h;
  test::TempDir dir;
  const std::string sock = (dir.path() / "slow_si.sock").string();
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  std::vector<HandOver> heard;
  auto installed = install_single_instance(h.shell, sock, HandOver{{"first"}, "/"},
                                           [&](const HandOver& second) {
                                             heard.push_back(second);
                                             (void)!::write(stop[1], "s", 1);
                                             h.shell.request_exit(0);
                                           });
  ASSERT_TRUE(installed && *installed);
  struct Slow {
    const char* what;
    bool dribbles;
    pid_t pid = -1;
  };
  Slow slow[] = {{"one byte every 500 ms", true}, {"never sends", false}};
  pid_t launch = -1;
  auto code = h.run([&]() -> Result<void> {
    for (Slow& c : slow) {
      c.pid = test::fork_bound([&] { return slow_hand_over_client(sock.c_str(), c.dribbles, ready[1], stop[0]); });
      char byte = 0;
      if (c.pid > 0) (void)!::read(ready[0], &byte, 1);  // connected before the launch below
    }
    launch = test::fork_bound([&] {
      auto r = SingleInstance::acquire(sock, HandOver{{"--probe"}, "/"});
      return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
    });
    return {};
  });
  int launch_status = -1;
  if (launch > 0) ::waitpid(launch, &launch_status, 0);
  for (Slow& c : slow) {
    int status = -1;
    if (c.pid > 0) ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": the main loop answered only after this client had gone (status " << status << ")";
  }
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
  ASSERT_TRUE(code.has_value()) << code.error().message;
  ASSERT_FALSE(h.timed_out) << "the hand-over did not arrive";
  EXPECT_TRUE(WIFEXITED(launch_status) && WEXITSTATUS(launch_status) == 0) << "the second launch was not confirmed";
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (HandOver{{"--probe"}, "/"}));
}

}  // namespace
}  // namespace orv::shell

// The leak checker skips the toolkit libraries' process-lifetime allocations.
#include "support/toolkit_leak_suppressions.hpp"
