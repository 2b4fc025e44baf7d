// Shell commands on real windows under a private X server: the clipboard
// image comes back as the same pixels through a PNG data URL (the clipboard
// seeded by xclip), the iwencai login window hands a copied key to a fake
// sidecar and to the main page, and a slow download leaves the main loop free.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/gtk/gtk_test_display.hpp"
#include "platform/png_encode.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/shell_commands.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/page_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "desktop/window_controls.hpp"

namespace orv::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


// Runs `setup`, then the loop until something asks to exit; a watchdog ends a
// run that hangs.
Result<int> run_with_watchdog(GtkWindowShell& shell, SetupStep setup, bool& timed_out) {
  shell.set_setup(std::move(setup));
  struct Guard {
    GtkWindowShell* shell;
    bool* flag;
  } guard{&shell, &timed_out};
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Guard*>(data);
        *g->flag = true;
        g->shell->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      &guard);
  return shell.run([](RunEvent&) {});
}

// xclip owning the clipboard with `file` as `type`, in the foreground until killed.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& type, const std::string& file) {
    pid_ = test::fork_bound([&] {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", type.c_str(), "-i", file.c_str(),
               static_cast<char*>(nullptr));
      return 127;
    });
    // Ready once the clipboard offers the type.
    for (int i = 0; i < 100; ++i) {
      FILE* p = ::popen("xclip -selection clipboard -t TARGETS -o 2>/dev/null", "r");
      std::string out;
      char buf[256];
      while (p && std::fgets(buf, sizeof buf, p)) out += buf;
      if (p) ::pclose(p);
      if (out.find(type) != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, stopped_ ? SIGKILL : SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  // Keeps the clipboard but answers no request any more, as a hung program would.
  void stop() {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) stopped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool stopped_ = false;
};

TEST(GtkShellCommands, ClipboardImageRoundTripsAsPngDataUrl) {
  REQUIRE_DISPLAY();
  if (::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  test::TempDir dir;
  // 3 x 2 pixels, one of them half transparent.
  const std::vector<std::uint8_t> pixels = {255, 0,   0,   255, 0,  255, 0,  255, 0,   0,   255, 255,
                                            10,  20,  30,  128, 40, 50,  60, 255, 255, 255, 255, 255};
  auto png = png_encode_rgba(3, 2, pixels);
  ASSERT_TRUE(png);
  const std::string image_file = (dir.path() / "seed.png").string();
  std::ofstream(image_file, std::ios::binary) << *png;
  const std::string text_file = (dir.path() / "seed.txt").string();
  std::ofstream(text_file) << "just text";

  GtkWindowShell shell(GtkShellOptions{"org.example.clipboardtest", 1});
  Result<std::string> image_answer = fail("not_run"), text_answer = fail("not_run");
  bool image_ready = false, text_ready = false, timed_out = false;
  // Each owner keeps the clipboard until its read has been answered.
  std::optional<ClipboardOwner> owner;
  auto read_then = [&](Result<std::string>& answer, std::function<void()> next) {
    read_clipboard_image(shell, [&answer, next = std::move(next)](Result<std::string> url) {
      answer = std::move(url);
      next();
    });
  };
  auto ran = run_with_watchdog(
      shell,
      [&]() -> Result<void> {
        owner.emplace("image/png", image_file);
        image_ready = owner->ready();
        read_then(image_answer, [&] {
          owner.reset();
          owner.emplace("text/plain", text_file);
          text_ready = owner->ready();
          read_then(text_answer, [&] {
            owner.reset();
            shell.request_exit(0);
          });
        });
        return {};
      },
      timed_out);
  owner.reset();
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(timed_out);
  ASSERT_TRUE(image_ready && text_ready) << "xclip did not take the clipboard";

  ASSERT_TRUE(image_answer) << image_answer.error().message;
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image_answer->starts_with(prefix));
  gsize len = 0;
  guchar* bytes = g_base64_decode(image_answer->c_str() + prefix.size(), &len);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes, len, nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  g_free(bytes);
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(decoded), 3);
  ASSERT_EQ(gdk_pixbuf_get_height(decoded), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(decoded));
  std::vector<std::uint8_t> got;
  const guint8* px = gdk_pixbuf_read_pixels(decoded);
  for (int y = 0; y < 2; ++y) {
    const guint8* row = px + y * gdk_pixbuf_get_rowstride(decoded);
    got.insert(got.end(), row, row + 12);
  }
  g_object_unref(loader);
  EXPECT_EQ(got, pixels);

  ASSERT_FALSE(text_answer);
  EXPECT_EQ(text_answer.error().message,
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
}

// A real page calls the commands through the desktop dispatch.
struct DispatchDesk {
  test::TempDir data;
  test::ScopedEnv env;
  test::PageServer pages{{{"/", "<!doctype html><html><body>page</body></html>"}}};
  GtkWindowShell shell{GtkShellOptions{"org.example.dispatchtest", 1, /*clipboard_deadline_ms=*/300}};
  std::vector<int> depths;  // main loop depth at each call the dispatch got
  bool timed_out = false;

  DispatchDesk() {
    env.set("ORVANTA_APP_DATA_DIR", (data.path() / "app-data").string());
    env.set("ORVANTA_LOG_DIR", std::nullopt);
    shell.set_command_admission([](const CommandCaller&, std::string_view) -> Result<void> { return {}; });
    auto commands = std::make_shared<DesktopCommandEnv>(desktop_command_env());
    shell.set_command_handler([this, commands](CommandCall call) {
      depths.push_back(g_main_depth());
      return dispatch_desktop_command(shell, commands, std::move(call));
    });
  }

  // Opens the window `label` on the page, runs `probe` in it once loaded and
  // returns the probe's answer.
  json run_probe(const std::string& label, const std::string& probe) {
    json result;
    shell.on_page_load([&](const std::string& loaded, const std::string&, PageLoadStage stage) {
      if (stage != PageLoadStage::finished || loaded != label) return;
      shell.evaluate(label, probe, [&](Result<std::string> r) {
        result = r ? json::parse(*r) : json(r.error().message);
        shell.request_exit(0);
      });
    });
    auto ran = run_with_watchdog(
        shell,
        [&]() -> Result<void> {
          WindowSpec spec;
          spec.label = label;
          spec.url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/";
          return shell.create_window(spec);
        },
        timed_out);
    EXPECT_TRUE(ran) << ran.error().message;
    return result;
  }
};

// A page string cut inside a surrogate pair reaches the recovery copy as
// U+FFFD; arguments nested past the cap are refused naming the command and key.
TEST(GtkShellCommands, RecoveryCopyTakesALoneSurrogateAndDeepArgumentsNameTheirKey) {
  REQUIRE_DISPLAY();
  DispatchDesk d;
  const json result = d.run_probe("workspace-ws_cut", R"JS(
    const call = (name, args) => window.__ORV_SHELL__.invoke(name, args).then(
        v => 'ok:' + JSON.stringify(v), e => 'err:' + (e && e.message !== undefined ? e.message : e));
    const cut = '\u{1F600}'.slice(0, 1);
    let deep = []; for (let i = 1; i < 1000; i++) deep = [deep];
    return {
      saved: await call('preserve_workspace_window_recovery',
                        {workspaceId: 'ws_cut', snapshot: {state: {storage: {title: 'a' + cut}}}}),
      theme: await call('set_current_window_theme_color', {r: 1, g: 2, b: 3, theme: cut}),
      deep: await call('preserve_workspace_window_recovery', {workspaceId: 'ws_cut', snapshot: deep}),
    };)JS");
  ASSERT_FALSE(d.timed_out);
  EXPECT_EQ(result["saved"], "ok:null") << result.dump();
  EXPECT_EQ(result["theme"], "ok:null") << result.dump();
  EXPECT_EQ(result["deep"],
            "err:invalid args `snapshot` for command `preserve_workspace_window_recovery`: the arguments nest "
            "deeper than 1000 levels")
      << result.dump();
  std::vector<json> copies;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d.data.path() / "app-data" / "user_workspace" /
                                                               "close-recovery", ec)) {
    copies.push_back(json::parse(test::read_file_or_empty(e.path()), nullptr, false));
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["snapshot"]["state"]["storage"]["title"], "a\xEF\xBF\xBD");
}

// A clipboard owner that never answers: the page's read is refused after the
// deadline, and a call made meanwhile runs in the main loop itself, not in a
// loop nested inside the read.
TEST(GtkShellCommands, ClipboardReadFromAnOwnerThatNeverAnswersNestsNoLoop) {
  REQUIRE_DISPLAY();
  if (::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  test::TempDir dir;
  const std::vector<std::uint8_t> pixel = {1, 2, 3, 255};
  auto png = png_encode_rgba(1, 1, pixel);
  ASSERT_TRUE(png);
  const std::string image_file = (dir.path() / "seed.png").string();
  std::ofstream(image_file, std::ios::binary) << *png;
  ClipboardOwner owner("image/png", image_file);
  ASSERT_TRUE(owner.ready()) << "xclip did not take the clipboard";
  owner.stop();
  DispatchDesk d;
  const json result = d.run_probe("main", R"JS(
    const call = (name, args) => window.__ORV_SHELL__.invoke(name, args || {}).then(
        v => 'ok:' + JSON.stringify(v), e => 'err:' + (e && e.message !== undefined ? e.message : e));
    const read = call('read_clipboard_image');
    const other = await call('toggle_current_window_maximize');
    return {read: await read, other: other};)JS");
  ASSERT_FALSE(d.timed_out);
  EXPECT_EQ(result["read"], "err:The native clipboard is not accessible due to being held by another party.")
      << result.dump();
  EXPECT_EQ(result["other"], "ok:null") << result.dump();
  EXPECT_EQ(d.depths, (std::vector<int>{1, 1}));
}

TEST(GtkShellCommands, CopiedKeyInTheLoginWindowReachesTheSidecarAndTheMainPage) {
  REQUIRE_DISPLAY();
  test::TempDir data;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", data.path().string());
  env.set("ORVANTA_LOG_DIR", std::nullopt);
  test::FakeHttpServer sidecar([](const test::FakeRequest&) { return test::FakeReply{}; });
  const char* main_page =
      "<!doctype html><html><body><script>window.__got=null;"
      "window.addEventListener('iwencai-key-saved',function(e){window.__got=e.detail;});</script>"
      "</body></html>";
  const char* login_page =
      "<!doctype html><html><body><p id='k'>your key: sk-test-Ab12\"tail</p></body></html>";
  test::PageServer pages({{"/", main_page}, {"/unifiedwap/skillhub", login_page}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());

  GtkWindowShell shell(GtkShellOptions{"org.example.logintest", 1});
  bool main_loaded = false, login_loaded = false, copied = false, timed_out = false;
  json got;
  std::string login_url_after;
  // Polls the main page until the event has arrived (or about 5 s have passed).
  std::function<void(int)> poll = [&](int left) {
    shell.evaluate("main", "return window.__got;", [&, left](Result<std::string> r) {
      if (r && *r != "null") {
        got = json::parse(*r);
        auto u = shell.url("iwencai-login");
        login_url_after = u ? *u : "";
        shell.request_exit(0);
        return;
      }
      if (left == 0) {
        shell.request_exit(0);
        return;
      }
      g_timeout_add(50, [](gpointer d) -> gboolean {
        auto* next = static_cast<std::function<void()>*>(d);
        (*next)();
        delete next;
        return G_SOURCE_REMOVE;
      }, new std::function<void()>([&poll, left] { poll(left - 1); }));
    });
  };
  auto maybe_copy = [&] {
    if (!main_loaded || !login_loaded || copied) return;
    copied = true;
    // Select the key text and copy it as the service's page would.
    shell.evaluate("iwencai-login",
                   "const r=document.createRange();r.selectNodeContents(document.getElementById('k'));"
                   "const s=window.getSelection();s.removeAllRanges();s.addRange(r);"
                   "document.execCommand('copy');return window.__iwencai_key_hooked===true;",
                   [&](Result<std::string>) { poll(100); });
  };
  shell.on_page_load([&](const std::string& label, const std::string&, PageLoadStage stage) {
    if (stage != PageLoadStage::finished) return;
    if (label == "main") main_loaded = true;
    if (label == "iwencai-login") login_loaded = true;
    maybe_copy();
  });
  auto ran = run_with_watchdog(
      shell,
      [&]() -> Result<void> {
        WindowSpec main;
        main.label = "main";
        main.url = origin + "/";
        if (auto r = shell.create_window(main); !r) return r;
        IwencaiLoginSettings settings{origin + "/unifiedwap/skillhub", "sk-test-"};
        return open_iwencai_login(shell, static_cast<std::uint16_t>(sidecar.port()), settings);
      },
      timed_out);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(got, json("sk-test-Ab12"));
  // The login page stayed where it was.
  EXPECT_EQ(login_url_after, origin + "/unifiedwap/skillhub");
  std::vector<test::FakeRequest> reqs;
  for (int i = 0; i < 100 && (reqs = sidecar.requests()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/iwencai/save-key");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"api_key", "sk-test-Ab12"}}));
}

// A download whose service is slow to answer does not hold the main loop:
// the service answers only once a main-loop tick has seen the request waiting.
TEST(GtkShellCommands, ADownloadFromASlowServiceDoesNotHoldTheMainLoop) {
  REQUIRE_DISPLAY();
  test::TempDir downloads;
  test::FakeHttpServer service([](const test::FakeRequest&) { return test::FakeReply{}; });
  test::ReplyHold hold;
  service.set_handler([&](const test::FakeRequest&) {
    test::FakeReply reply;
    reply.body = "PK-export";
    reply.close_after = true;
    return hold.wait(reply);
  });
  GtkWindowShell shell(GtkShellOptions{"org.example.downloadtest", 1});
  shell.manage(std::make_shared<RuntimePorts>(RuntimePorts{static_cast<std::uint16_t>(service.port()), 0}));
  auto env = std::make_shared<DesktopCommandEnv>();
  env->download.read_timeout = std::chrono::seconds(5);
  env->download.downloads_dir = downloads.path();
  bool ticked_while_waiting = false, timed_out = false;
  std::optional<std::pair<bool, std::string>> answer;
  // Each tick opens the hold once the request waits there.
  struct Tick {
    test::ReplyHold* hold;
    bool* seen;
  } tick{&hold, &ticked_while_waiting};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        if (t->hold->waiting() == 0) return G_SOURCE_CONTINUE;
        *t->seen = true;
        t->hold->open();
        return G_SOURCE_REMOVE;
      },
      &tick);
  auto ran = run_with_watchdog(
      shell,
      [&]() -> Result<void> {
        CommandCall call{"download_local_file", R"({"path":"/backtest/export_zip"})",
                         CommandCaller{"main", "main", "http://127.0.0.1/", false},
                         CommandReply([&](bool ok, std::string payload) {
                           answer.emplace(ok, std::move(payload));
                           shell.request_exit(0);
                         })};
        if (!dispatch_desktop_command(shell, env, std::move(call))) return fail("not_dispatched");
        return {};
      },
      timed_out);
  hold.open();
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(ticked_while_waiting) << "the main loop did not run while the download waited";
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->first) << answer->second;
  const std::string written = json::parse(answer->second).get<std::string>();
  EXPECT_EQ(fs::path(written).parent_path(), downloads.path());
  EXPECT_EQ(test::read_file_or_empty(written), "PK-export");
}

}  // namespace
}  // namespace orv::shell
