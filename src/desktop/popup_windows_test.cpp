// Pop-ups, the iwencai login window and the navigation rules of the five
// window kinds, against the recording fake shell and a loopback fake sidecar.
#include "desktop/popup_windows.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake_window_shell.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_http_server.hpp"
#include "support/full_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using D = NavigationDecision;
constexpr std::uint16_t kPopupPort = 9001;

TEST(PopupWindows, NavigationRulesOfTheFiveWindowKinds) {
  const std::string sentinel = "http://" + std::string(kIwencaiKeySentinelHost) + "/save-key?key=sk-1";
  struct Case {
    const char* url;
    D startup, rebuilt, workspace, popup, login;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9001/", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"http://127.0.0.1:9001/chart?x=1#y", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"http://localhost:9001/", D::open_in_browser, D::allow, D::open_in_browser, D::allow, D::allow},
      {"http://localhost:5173/", D::open_in_browser, D::allow, D::open_in_browser, D::allow, D::allow},
      {"http://127.0.0.1:9002/", D::open_in_browser, D::allow, D::open_in_browser, D::allow, D::allow},
      {"https://127.0.0.1:9001/", D::open_in_browser, D::allow, D::open_in_browser, D::allow, D::allow},
      {"https://example.com/a", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::allow},
      {"http://example.com", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::allow},
      {"about:blank", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"data:text/html,x", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"blob:http://127.0.0.1:9001/uuid", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"file:///etc/passwd", D::allow, D::allow, D::refuse, D::allow, D::allow},
      {"javascript:alert(1)", D::allow, D::allow, D::refuse, D::allow, D::allow},
      {sentinel.c_str(), D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::refuse},
      // Characters a web view leaves raw: the address is still read, outside or local.
      {"https://example.com/?q={x}", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::allow},
      {"https://example.com/a|b", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::allow},
      {"https://example.com/x?a[0]=1`", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow,
       D::allow},
      {"http://127.0.0.1:9001/workspace?state={a}", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"http://127.0.0.1:9001/w?x=a|b#/中", D::allow, D::allow, D::allow, D::allow, D::allow},
      {"http://localhost:5173/?q={x}", D::open_in_browser, D::allow, D::open_in_browser, D::allow, D::allow},
      // An http(s) address that cannot be read at all never loads in a main window.
      {"https://exa mple.com/", D::open_in_browser, D::open_in_browser, D::open_in_browser, D::allow, D::allow},
      {"HTTP://127.0.0.1:9001\\@evil.example/", D::open_in_browser, D::open_in_browser, D::open_in_browser,
       D::allow, D::allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(navigation_decision(WindowKind::startup_main, c.url, kPopupPort), c.startup);
    EXPECT_EQ(navigation_decision(WindowKind::rebuilt_main, c.url, kPopupPort), c.rebuilt);
    EXPECT_EQ(navigation_decision(WindowKind::workspace, c.url, kPopupPort), c.workspace);
    EXPECT_EQ(navigation_decision(WindowKind::popup, c.url, kPopupPort), c.popup);
    EXPECT_EQ(navigation_decision(WindowKind::iwencai_login, c.url, kPopupPort), c.login);
  }
  EXPECT_TRUE(is_local_app_url("http://127.0.0.1/", 80));
  EXPECT_FALSE(is_local_app_url("http://127.0.0.1/", 9001));

  // The handler opens the browser for exactly the addresses it hands off.
  std::vector<std::string> opened;
  auto handler = navigation_handler(WindowKind::workspace, kPopupPort, [&](const std::string& u) -> Result<void> {
    opened.push_back(u);
    return fail("spawn_failed", "ignored");
  });
  EXPECT_TRUE(handler("http://127.0.0.1:9001/x"));
  EXPECT_FALSE(handler("https://example.com/"));
  EXPECT_FALSE(handler("file:///tmp/a"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_FALSE(navigation_handler(WindowKind::popup, kPopupPort, {}));
}

TEST(PopupWindows, LabelRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"chart", "chart"},       {"a b", "a_b"},       {"1abc", "w_1abc"},   {"-x", "w_-x"},
      {"_x", "_x"},             {"报表窗口", "报表窗口"}, {"", "w_"},         {" x", "_x"},
      {"a/b:c", "a_b_c"},       {"x-1", "x-1"},       {"é9", "é9"},
      // A pop-up never takes the label of the main, a workspace or the login
      // window, which the close handshake and the grants tell apart by label.
      {"main", "w_main"},       {"workspace-evil1", "w_workspace-evil1"},  {"workspace-", "w_workspace-"},
      {"workspace-a b", "w_workspace-a_b"},      {"iwencai-login", "w_iwencai-login"},
      {"Main", "Main"},         {"main2", "main2"},   {"workspace", "workspace"},
      {"iwencai-login2", "iwencai-login2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(popup_label(in), out) << in;
}

TEST(PopupWindows, OpenInNewWindow) {
  shell::FakeWindowShell s;
  PopupRequest req{"https://example.com/a", "Title", 100, 100, "chart 1"};
  EXPECT_EQ(open_in_new_window(s, "workspace-a", req).error().message, "独立工作区窗口不能再创建通用内部弹窗");
  ASSERT_TRUE(open_in_new_window(s, "main", req));
  const shell::FakeWindow& w = s.windows.at("chart_1");
  EXPECT_EQ(w.spec.url, "https://example.com/a");
  EXPECT_EQ(w.spec.title, "Title");
  EXPECT_EQ(w.spec.width, 400);
  EXPECT_EQ(w.spec.height, 300);
  EXPECT_EQ(w.spec.window_background, (shell::Rgba{11, 18, 32, 255}));
  EXPECT_TRUE(w.spec.init_scripts.empty());
  EXPECT_FALSE(w.spec.navigation);
  // The same label again brings the first window forward and ignores the request.
  s.log.clear();
  PopupRequest again{"https://other.example/", "Other", 1000, 700, "chart 1"};
  ASSERT_TRUE(open_in_new_window(s, "main", again));
  EXPECT_EQ(s.log, (std::vector<std::string>{"show chart_1", "focus chart_1"}));
  EXPECT_EQ(s.windows.at("chart_1").spec.url, "https://example.com/a");
  // Also from a workspace window when the label exists: refused.
  EXPECT_FALSE(open_in_new_window(s, "workspace-a", again));

  PopupRequest big{"https://example.com/b", "B", 1000, 700, "big"};
  ASSERT_TRUE(open_in_new_window(s, "main", big));
  EXPECT_EQ(s.windows.at("big").spec.width, 1000);
  EXPECT_EQ(s.windows.at("big").spec.height, 700);
  PopupRequest nan{"https://example.com/b", "B", std::nan(""), std::nan(""), "nan"};
  ASSERT_TRUE(open_in_new_window(s, "main", nan));
  EXPECT_EQ(s.windows.at("nan").spec.width, 400);

  // Hash routes, raw non-ASCII and blanks open, on the encoded address.
  const std::pair<const char*, const char*> raw[] = {
      {"http://127.0.0.1:9001/chart#/view", "http://127.0.0.1:9001/chart#/view"},
      {"http://127.0.0.1:9001/p?name=中文", "http://127.0.0.1:9001/p?name=%E4%B8%AD%E6%96%87"},
      {"http://127.0.0.1:9001/a b", "http://127.0.0.1:9001/a%20b"},
  };
  for (const auto& [in, out] : raw) {
    SCOPED_TRACE(in);
    const std::string label = "raw" + std::to_string(&in - &raw[0].first);
    auto opened = open_in_new_window(s, "main", PopupRequest{in, "R", 500, 500, label});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(s.windows.at(label).spec.url, out);
  }

  PopupRequest relative{"/chart", "R", 500, 500, "rel"};
  auto r = open_in_new_window(s, "main", relative);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("URL 解析失败: ")) << r.error().message;
  EXPECT_FALSE(s.has_window("rel"));
}

// Waits (at most about a second) until the fake has recorded `n` requests.
std::vector<test::FakeRequest> requests_after(test::FakeHttpServer& server, std::size_t n) {
  for (int i = 0; i < 100 && server.requests().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.requests();
}

TEST(PopupWindows, KeyHandOverToTheSidecarAndThePages) {
  test::FakeHttpServer sidecar([](const test::FakeRequest&) { return test::FakeReply{}; });
  const auto port = static_cast<std::uint16_t>(sidecar.port());
  shell::FakeWindowShell s;
  for (const char* label : {"main", "workspace-1", "w_popup", "iwencai-login"}) {
    shell::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(s.create_window(spec));
  }
  const std::string base = "http://" + std::string(kIwencaiKeySentinelHost) + "/save-key";

  // Other addresses load; a sentinel address without a key is refused silently.
  EXPECT_TRUE(forward_iwencai_key(s, "https://www.iwencai.com/unifiedwap/skillhub", port));
  EXPECT_TRUE(forward_iwencai_key(s, "https://" + std::string(kIwencaiKeySentinelHost) + "/save-key?key=a", port));
  EXPECT_FALSE(forward_iwencai_key(s, base, port));
  EXPECT_FALSE(forward_iwencai_key(s, base + "?other=1", port));
  EXPECT_TRUE(s.windows.at("main").evaluated.empty());

  // A key holding a quote, a backslash and a plus (a blank in form encoding).
  const std::string key = "sk-a\"b\\c d";
  EXPECT_FALSE(forward_iwencai_key(s, base + "?x=1&key=sk-a%22b%5Cc+d&key=second", port));
  s.drain();  // the post runs on a worker, the event then on the main thread
  auto reqs = requests_after(sidecar, 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/iwencai/save-key");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"api_key", key}}));

  // The event reaches main and workspace windows only.
  const std::string expected = "window.dispatchEvent(new CustomEvent(\"iwencai-key-saved\",{detail:" +
                               nlohmann::json(key).dump() + "}))";
  EXPECT_EQ(s.windows.at("main").evaluated, std::vector<std::string>{expected});
  EXPECT_EQ(s.windows.at("workspace-1").evaluated, std::vector<std::string>{expected});
  EXPECT_TRUE(s.windows.at("w_popup").evaluated.empty());
  EXPECT_TRUE(s.windows.at("iwencai-login").evaluated.empty());

  // No sidecar listening: the event still goes out, with an empty key too.
  std::uint16_t dead = 0;
  {
    test::FakeHttpServer gone([](const test::FakeRequest&) { return test::FakeReply{}; });
    dead = static_cast<std::uint16_t>(gone.port());
  }
  s.windows.at("main").evaluated.clear();
  EXPECT_FALSE(forward_iwencai_key(s, base + "?key=", dead));
  s.drain();
  EXPECT_EQ(s.windows.at("main").evaluated.size(), 1u);
}

// The handler runs on the main thread, which never waits on the sidecar: with
// a sidecar that does not accept (its listen queue full), the handler returns
// at once, the post gives up on a worker at its limit and the event follows.
TEST(PopupWindows, KeyHandOverNeverWaitsForASidecarThatDoesNotAccept) {
  test::FullListener listener;
  ASSERT_TRUE(listener.full()) << "the listen queue did not fill";
  const std::uint16_t port = listener.port();

  shell::FakeWindowShell s;
  shell::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(s.create_window(spec));
  const std::string url = "http://" + std::string(kIwencaiKeySentinelHost) + "/save-key?key=sk-deaf";
  EXPECT_FALSE(forward_iwencai_key(s, url, port));
  EXPECT_TRUE(s.windows.at("main").evaluated.empty()) << "nothing happens on the handler's own thread";
  s.drain();
  ASSERT_EQ(s.windows.at("main").evaluated.size(), 1u);
  EXPECT_NE(s.windows.at("main").evaluated[0].find("sk-deaf"), std::string::npos);
}

TEST(PopupWindows, LoginWindowAndItsLauncherLog) {
  test::TempDir data;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", data.path().string());
  env.set("ORVANTA_LOG_DIR", std::nullopt);
  shell::FakeWindowShell s;
  IwencaiLoginSettings settings{"https://www.iwencai.com/unifiedwap/skillhub", "sk-"};
  ASSERT_TRUE(open_iwencai_login(s, 9000, settings));
  const shell::FakeWindow& w = s.windows.at("iwencai-login");
  EXPECT_EQ(w.spec.url, settings.login_url);
  EXPECT_EQ(w.spec.title, "登录同花顺 — 点击任意 Skill → 复制 API Key");
  EXPECT_EQ(w.spec.width, 800);
  EXPECT_EQ(w.spec.height, 650);
  ASSERT_EQ(w.spec.init_scripts.size(), 1u);
  EXPECT_NE(w.spec.init_scripts[0].find("__iwencai_key_hooked"), std::string::npos);
  ASSERT_TRUE(w.spec.navigation);
  EXPECT_TRUE(w.spec.navigation("https://www.iwencai.com/other"));

  // A second one fails to build, and says so in the reply and the log.
  auto again = open_iwencai_login(s, 9000, settings);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("创建问财登录窗口失败: ")) << again.error().message;
  auto bad = open_iwencai_login(s, 9000, IwencaiLoginSettings{"not a url", "sk-"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("URL 解析失败: "));

  // The lines are queued from the main thread: the third call's line ends the wait.
  const auto path = data.path() / "runtime" / "launcher.log";
  std::string log;
  auto invoked = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("open_iwencai_login invoked", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 10'000 && invoked() < 3; ++i) {
    log = test::read_file_or_empty(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(invoked(), 3u) << log;
  EXPECT_NE(log.find("open_iwencai_login invoked"), std::string::npos) << log;
  EXPECT_NE(log.find("open_iwencai_login window built"), std::string::npos);
  EXPECT_NE(log.find(again.error().message), std::string::npos);
}

}  // namespace
}  // namespace orv
