// Window commands against the recording fake shell: theme colour and
// appearance, title-bar style by label, maximise and full screen toggles, the
// rebuild of the main window, the scheme rule of external links and the
// clipboard image as a PNG data URL.
#include "desktop/window_controls.hpp"

#include <gtest/gtest.h>

#include "desktop/app_close.hpp"
#include "platform/fake_window_shell.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/app_setup.hpp"

namespace orv {
namespace {

using shell::Appearance;
using shell::TitleBarStyle;

void with_windows(shell::FakeWindowShell& s, std::initializer_list<const char*> labels) {
  for (const char* label : labels) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.width = 1000;
    spec.height = 700;
    spec.position = std::pair{30, 40};
    EXPECT_TRUE(s.create_window(spec));
  }
  s.log.clear();
}

TEST(WindowControls, ThemeColourAppearanceAndTitleBarByLabel) {
  struct Case {
    const char* label;
    const char* theme;
    Appearance appearance;
    TitleBarStyle bar;
  };
  const Case cases[] = {
      {"main", "light", Appearance::light, TitleBarStyle::overlay},
      {"main", "LIGHT", Appearance::light, TitleBarStyle::overlay},
      {"main", "Light ", Appearance::dark, TitleBarStyle::overlay},
      {"main", "dark", Appearance::dark, TitleBarStyle::overlay},
      {"main", "system", Appearance::dark, TitleBarStyle::overlay},
      {"main", "", Appearance::dark, TitleBarStyle::overlay},
      {"workspace-x", "light", Appearance::light, TitleBarStyle::overlay},
      {"workspace-", "light", Appearance::light, TitleBarStyle::overlay},
      {"workspace", "light", Appearance::light, TitleBarStyle::visible},
      {"w_popup", "light", Appearance::light, TitleBarStyle::visible},
      {"Main", "light", Appearance::light, TitleBarStyle::visible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + "/" + c.theme);
    shell::FakeWindowShell s;
    with_windows(s, {c.label});
    ASSERT_TRUE(set_current_window_theme_color(s, c.label, 255, 0, 7, c.theme));
    const shell::FakeWindow& w = s.windows.at(c.label);
    EXPECT_EQ(w.background, (shell::Rgba{255, 0, 7, 255}));
    EXPECT_EQ(w.webview_background, (shell::Rgba{255, 0, 7, 255}));
    EXPECT_EQ(w.appearance, c.appearance);
    EXPECT_EQ(w.title_bar, c.bar);
  }
}

TEST(WindowControls, ThemeStepsStopAtTheFirstFailureButNotAtTheTitleBar) {
  struct Case {
    const char* failing;
    const char* message;  // empty: success
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"background", "设置窗口背景色失败: boom", {"background main"}},
      {"webview_background", "设置窗口背景色失败: boom", {"background main", "webview_background main"}},
      {"appearance", "设置窗口主题失败: boom",
       {"background main", "webview_background main", "appearance main"}},
      {"title_bar", "", {"background main", "webview_background main", "appearance main", "title_bar main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    shell::FakeWindowShell s;
    with_windows(s, {"main"});
    s.failing[c.failing] = "boom";
    auto r = set_current_window_theme_color(s, "main", 1, 2, 3, "dark");
    EXPECT_EQ(r ? std::string() : r.error().message, c.message);
    EXPECT_EQ(s.log, c.log);
  }
}

TEST(WindowControls, MaximiseAndFullScreenToggles) {
  shell::FakeWindowShell s;
  with_windows(s, {"main", "workspace-1"});
  ASSERT_TRUE(toggle_current_window_maximize(s, "workspace-1"));
  EXPECT_TRUE(s.windows.at("workspace-1").maximized);
  ASSERT_TRUE(toggle_current_window_maximize(s, "workspace-1"));
  EXPECT_FALSE(s.windows.at("workspace-1").maximized);
  EXPECT_EQ(s.log, (std::vector<std::string>{"maximize workspace-1", "unmaximize workspace-1"}));

  // Full screen always acts on the main window; leaving it restores the overlay bar.
  ASSERT_TRUE(toggle_main_fullscreen(s));
  EXPECT_TRUE(s.windows.at("main").fullscreen);
  EXPECT_FALSE(s.windows.at("workspace-1").fullscreen);
  ASSERT_TRUE(toggle_main_fullscreen(s));
  EXPECT_FALSE(s.windows.at("main").fullscreen);
  EXPECT_EQ(s.windows.at("main").title_bar, TitleBarStyle::overlay);

  s.failing["minimize"] = "no";
  EXPECT_EQ(minimize_current_window(s, "main").error().message, "最小化窗口失败: no");
  s.failing["close"] = "no";
  EXPECT_EQ(close_current_window(s, "main").error().message, "关闭窗口失败: no");
  s.windows.erase("main");
  EXPECT_EQ(toggle_main_fullscreen(s).error().message, "主窗口不存在");
}

TEST(WindowControls, RebuildOfTheMainWindow) {
  const RuntimePorts ports{9001, 9000};
  std::vector<std::string> opened;
  RecreateOptions options;
  int pauses = 0;
  options.pause = [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 100);
    ++pauses;
  };
  options.opener = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };

  shell::FakeWindowShell s;
  s.scale_factor_for_new_windows = 2;
  shell::WindowSpec old;
  old.label = "main";
  old.width = 1000;
  old.height = 700;
  old.position = std::pair{30, 40};
  ASSERT_TRUE(s.create_window(old));
  s.windows.at("main").fullscreen = true;
  s.manage(std::make_shared<MainPageScripts>(MainPageScripts{{"token();"}}));

  // Refused before anything is touched: not a URL, or not the local service.
  for (const char* bad : {"not a url", "https://evil.example/", "http://localhost:9001/", "http://127.0.0.1:9002/"}) {
    SCOPED_TRACE(bad);
    auto r = recreate_main_webview(s, ports, bad, options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(std::string(bad) == "not a url" ? "URL 解析失败: " : "不允许的 WebView 地址: "))
        << r.error().message;
  }
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(s.has_window("main"));

  // An empty URL rebuilds on the service root; size and position carry over in logical units.
  ASSERT_TRUE(recreate_main_webview(s, ports, "", options));
  EXPECT_EQ(pauses, 1);
  const shell::FakeWindow& w = s.windows.at("main");
  EXPECT_EQ(w.spec.url, "http://127.0.0.1:9001/");
  EXPECT_EQ(w.spec.title, "Orvanta");
  EXPECT_EQ(w.spec.width, 1000);
  EXPECT_EQ(w.spec.height, 700);
  EXPECT_EQ(w.spec.position, (std::pair{30, 40}));
  EXPECT_EQ(w.spec.title_bar, TitleBarStyle::visible);
  EXPECT_EQ(w.spec.window_background, (shell::Rgba{11, 18, 32, 255}));
  EXPECT_EQ(w.spec.webview_background, (shell::Rgba{11, 18, 32, 255}));
  EXPECT_EQ(w.spec.init_scripts, std::vector<std::string>{"token();"});
  EXPECT_TRUE(w.fullscreen);
  ASSERT_TRUE(w.spec.navigation);
  EXPECT_TRUE(w.spec.navigation("http://localhost:5173/x"));
  EXPECT_FALSE(w.spec.navigation("https://example.com/"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});

  // A local address as the page holds it (hash route, raw characters) rebuilds, on the encoded form.
  const std::pair<const char*, const char*> raw[] = {
      {"http://127.0.0.1:9001/#/chart", "http://127.0.0.1:9001/#/chart"},
      {"http://127.0.0.1:9001/index.html#workspace", "http://127.0.0.1:9001/index.html#workspace"},
      {"http://127.0.0.1:9001/?q=a|b", "http://127.0.0.1:9001/?q=a%7Cb"},
      {"http://127.0.0.1:9001/?q=中", "http://127.0.0.1:9001/?q=%E4%B8%AD"},
  };
  for (const auto& [in, out] : raw) {
    SCOPED_TRACE(in);
    auto rebuilt = recreate_main_webview(s, ports, in, options);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(s.windows.at("main").spec.url, out);
  }
  // Raw characters never make an outside address local.
  for (const char* bad : {"http://127.0.0.1:9001\\@evil.example/", "http://evil.example/?h=127.0.0.1:9001"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(recreate_main_webview(s, ports, bad, options));
  }

  // The destruction of the old window is seen as a rebuild, never as an exit.
  auto coordinator = std::make_shared<AppCloseCoordinator>();
  s.manage(coordinator);
  bool seen_rebuilding = false;
  s.on_window_event([&](shell::WindowEvent& ev) {
    if (ev.kind == shell::WindowEventKind::destroyed) seen_rebuilding = coordinator->main_recreating;
  });
  ASSERT_TRUE(recreate_main_webview(s, ports, "http://127.0.0.1:9001/page?x=1", options));
  EXPECT_TRUE(seen_rebuilding);
  EXPECT_FALSE(coordinator->main_recreating);
  EXPECT_EQ(s.windows.at("main").spec.url, "http://127.0.0.1:9001/page?x=1");

  // Without a main window: the default size and no position.
  s.windows.erase("main");
  ASSERT_TRUE(recreate_main_webview(s, ports, "", options));
  EXPECT_EQ(s.windows.at("main").spec.width, 1440);
  EXPECT_EQ(s.windows.at("main").spec.height, 900);
  EXPECT_FALSE(s.windows.at("main").spec.position.has_value());
}

TEST(WindowControls, ExternalLinksNeedALowerCaseHttpScheme) {
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/a", true}, {"http://example.com", true},   {"http://", true},
      {"HTTPS://example.com/", false}, {"file:///tmp/a", false},       {"mailto:a@b.c", false},
      {" https://example.com", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> opened;
    UrlOpener opener = [&](const std::string& u) -> Result<void> {
      opened.push_back(u);
      return {};
    };
    auto r = open_external_url(c.url, opener);
    EXPECT_EQ(r.has_value(), c.opened);
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(r.error().message, std::string("不支持的协议: ") + c.url);
    }
  }
  UrlOpener broken = [](const std::string&) -> Result<void> { return fail("spawn_failed", "No such file (os error 2)"); };
  EXPECT_EQ(open_external_url("https://a", broken).error().message, "打开外部链接失败: No such file (os error 2)");
}

TEST(WindowControls, ClipboardImageAsPngDataUrl) {
  shell::FakeWindowShell s;
  std::vector<Result<std::string>> answers;
  auto read = [&] { read_clipboard_image(s, [&](Result<std::string> url) { answers.push_back(std::move(url)); }); };
  s.clipboard = std::unexpected(Error{"clipboard_empty", "The clipboard contents were not available in the requested format or the clipboard is empty."});
  read();
  s.clipboard = shell::RgbaImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  read();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error().message,
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  ASSERT_TRUE(answers[1]) << answers[1].error().message;
  // "iVBORw0KGgo" is the base64 form of the PNG signature.
  EXPECT_TRUE(answers[1]->starts_with("data:image/png;base64,iVBORw0KGgo")) << *answers[1];
  EXPECT_EQ(answers[1]->find_first_of("\r\n"), std::string::npos);
}

// Reads asked for while one waits on the clipboard are asked of it one after
// the other, and answered in order.
TEST(WindowControls, ClipboardReadsAreAskedOneAtATime) {
  shell::FakeWindowShell s;
  s.hold_clipboard_reads = true;
  std::vector<std::string> answers;
  for (const char* who : {"first", "second", "third"}) {
    read_clipboard_image(s, [&answers, who](Result<std::string> url) {
      answers.push_back(std::string(who) + ":" + (url ? "image" : url.error().message));
    });
  }
  ASSERT_EQ(s.clipboard_reads.size(), 1u) << "the clipboard is asked once at a time";
  auto answer = [&](std::size_t i, Result<shell::RgbaImage> image) {
    auto done = std::move(s.clipboard_reads.at(i));
    done(std::move(image));
  };
  answer(0, std::unexpected(Error{"clipboard_busy", "held"}));
  ASSERT_EQ(s.clipboard_reads.size(), 2u);
  EXPECT_EQ(answers, std::vector<std::string>{"first:held"});
  answer(1, shell::RgbaImage{1, 1, {1, 2, 3, 255}});
  ASSERT_EQ(s.clipboard_reads.size(), 3u);
  answer(2, std::unexpected(Error{"clipboard_empty", "empty"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"first:held", "second:image", "third:empty"}));
  EXPECT_EQ(s.clipboard_reads.size(), 3u) << "nothing is asked after the last";
}

}  // namespace
}  // namespace orv
