// The desktop program in its real window under a private X server and session
// bus, for long enough to see what follows the start: the sidecar stays the
// process that the start launched, a route forwarded to it answers the page's
// own fetch, the page's language is a valid tag, and the main loop keeps
// turning (its exported application actions answer over D-Bus) while the
// iwencai login window hands a key to a sidecar that does not accept. Then
// both windows close the way the window manager closes them, and nothing the
// program started is left running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_table.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"
#include "support/x_windows.hpp"

extern char** environ;

namespace orv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kKey = "sk-orvanta-e2e-0123456789";
constexpr auto kSteadyPhase = seconds(30);

// The main page of the test's own front end: it reports its language, fetches
// a route that the service forwards to the sidecar once a second (unless the
// test holds it), opens the iwencai login window when told, passes on the
// key-saved event, and confirms the app close. Reports go to the test's
// control server ("@CONTROL@" is its origin).
constexpr const char* kMainPage = R"HTML(<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<title>Orvanta</title></head><body><p>e2e</p><script>
(function () {
  const control = '@CONTROL@';
  const invoke = (name, args) => window.__ORV_SHELL__.invoke(name, args || {});
  const report = (o) => fetch(control + '/report', {method: 'POST', body: JSON.stringify(o)}).catch(() => {});
  let canonical = '';
  try { canonical = Intl.getCanonicalLocales(navigator.language)[0]; } catch (e) { canonical = 'refused: ' + e; }
  report({kind: 'ready', language: navigator.language, canonical: canonical});
  window.addEventListener('iwencai-key-saved', (e) => report({kind: 'key-saved', key: e.detail}));
  window.addEventListener('orvanta:app-close-requested', () => invoke('finalize_main_window_close'));
  let phase = 'run', loginAsked = false, seq = 0;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async function poll() {
    for (;;) {
      try { phase = (await (await fetch(control + '/control', {cache: 'no-store'})).json()).phase; } catch (e) {}
      if (phase === 'login' && !loginAsked) {
        loginAsked = true;
        invoke('open_iwencai_login').then(() => report({kind: 'login-opened'}),
                                          (e) => report({kind: 'login-refused', error: String(e)}));
      }
      await sleep(200);
    }
  })();
  (async function forwarded() {
    for (;;) {
      if (phase === 'hold' || phase === 'copy') {
        report({kind: 'holding'});
        while (phase === 'hold' || phase === 'copy') await sleep(100);
      }
      const n = ++seq;
      try {
        const r = await fetch('/api/e2e-forwarded/' + n, {method: 'POST', body: '{}', cache: 'no-store',
          headers: {'content-type': 'application/json', 'x-ov-local-auth': window.__OV_LOCAL_HISTORY_TOKEN__}});
        const text = await r.text();
        report({kind: 'forwarded', seq: n, status: r.status, engine: r.headers.get('x-orvanta-proxy-engine'),
                body: text.slice(0, 300)});
      } catch (e) {
        report({kind: 'forwarded', seq: n, status: 0, body: String(e)});
      }
      await sleep(1000);
    }
  })();
})();
</script></body></html>)HTML";

// The login page, served by the control server: once told, it selects the
// key and copies it, as a user does on the outside service's page.
constexpr const char* kLoginPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>login</title>
</head><body><p id="key">@KEY@</p><script>
(async function () {
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'login-ready'})}).catch(() => {});
  for (;;) {
    try {
      if ((await (await fetch('/control', {cache: 'no-store'})).json()).phase === 'copy') break;
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 100));
  }
  const range = document.createRange();
  range.selectNodeContents(document.getElementById('key'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  document.execCommand('copy');
})();
</script></body></html>)HTML";

std::string replaced(std::string text, std::string_view mark, std::string_view value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

// The control server: what the pages ask and report, with the time it came.
class Control {
 public:
  Control()
      : server_([this](const test::FakeRequest& r) { return answer(r); }) {}
  std::string origin() const { return server_.base_url(); }
  void set_phase(std::string phase) {
    std::lock_guard lock(mu_);
    phase_ = std::move(phase);
  }
  // Waits up to `limit` for a report of `kind` received after index `from`.
  std::optional<json> wait_for(std::string_view kind, milliseconds limit, size_t from = 0) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      for (size_t i = from; i < reports_.size(); ++i) {
        if (reports_[i].second.value("kind", "") == kind) return reports_[i].second;
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
    }
  }
  size_t report_count() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  // The forwarded-route reports received between the two indexes.
  std::vector<json> forwarded(size_t from, size_t to) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (size_t i = from; i < std::min(to, reports_.size()); ++i) {
      if (reports_[i].second.value("kind", "") == "forwarded") out.push_back(reports_[i].second);
    }
    return out;
  }

 private:
  test::FakeReply answer(const test::FakeRequest& r) {
    test::FakeReply reply;
    reply.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/login") {
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.body = replaced(kLoginPage, "@KEY@", kKey);
    } else if (path == "/control") {
      reply.headers.emplace_back("Content-Type", "application/json");
      std::lock_guard lock(mu_);
      reply.body = json{{"phase", phase_}}.dump();
    } else if (path == "/report" && r.method == "POST") {
      json value = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mu_);
      reports_.emplace_back(Clock::now(), value.is_object() ? value : json{{"kind", "unreadable"}});
      cv_.notify_all();
      reply.status = 204;
    } else {
      reply.status = 404;
    }
    return reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string phase_ = "run";
  std::vector<std::pair<Clock::time_point, json>> reports_;
  test::FakeHttpServer server_;  // last: it stops before the state it serves
};

// A session bus of the test's own: no service files, so nothing is started
// on the program's behalf that could outlive the test.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf", out = dir / "bus.out";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
                             "<type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = test::ChildProcess::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                         "--nopidfile", "--print-address=1"},
                                        out);
    for (int i = 0; i < 200 && address_.empty(); ++i) {
      const std::string text = test::read_file_or_empty(out);
      if (const auto nl = text.find("unix:"); nl != std::string::npos && text.find('\n', nl) != std::string::npos) {
        address_ = text.substr(nl, text.find('\n', nl) - nl);
      } else {
        std::this_thread::sleep_for(milliseconds(25));
      }
    }
  }
  const std::string& address() const { return address_; }

 private:
  test::ChildProcess daemon_;
  std::string address_;
};

// Calls the program's exported application actions (org.gtk.Actions.List,
// answered on its main loop) over and over from a thread of its own and keeps
// the longest wait for an answer.
class MainLoopTick {
 public:
  MainLoopTick(const std::string& bus, pid_t program) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      why_ = err ? err->message : "no connection";
      if (err) g_error_free(err);
      return;
    }
    name_ = unique_name_of(program);
    if (name_.empty()) {
      why_ = "the program has no connection on the bus";
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~MainLoopTick() {
    stop();
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool ok() const { return thread_.joinable() || ticks_ > 0; }
  const std::string& why() const { return why_; }
  // The longest answer time so far, and how many answers came.
  milliseconds longest() const { return milliseconds(longest_ms_.load()); }
  int ticks() const { return ticks_.load(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string unique_name_of(pid_t pid) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      GVariant* names = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ListNames", nullptr,
                                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                    nullptr, nullptr);
      if (!names) return {};
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      std::string found;
      while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':' || !found.empty()) continue;
        GVariant* owner = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owner) continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) == pid && actions_answer(name)) found = name;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return {};
  }

  bool actions_answer(const char* name) {
    GVariant* list = g_dbus_connection_call_sync(conn_, name, "/com/orvanta/app", "org.gtk.Actions", "List",
                                                 nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                 60'000, nullptr, nullptr);
    if (!list) return false;
    g_variant_unref(list);
    return true;
  }

  void run() {
    while (running_) {
      const auto start = Clock::now();
      const bool answered = actions_answer(name_.c_str());
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      if (!answered) break;  // the program has gone
      ++ticks_;
      longest_ms_.store(std::max<long long>(longest_ms_.load(), took));
      std::this_thread::sleep_for(milliseconds(150));
    }
  }

  GDBusConnection* conn_ = nullptr;
  std::string name_;
  std::string why_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<long long> longest_ms_{0};
  std::atomic<int> ticks_{0};
};

// The processes below `root` (its children, theirs, ...), as /proc shows them now.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> out{root};
  const auto rows = test::process_table();
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& row : rows) {
      if (out.contains(row.ppid) && out.insert(row.pid).second) grew = true;
    }
  }
  out.erase(root);
  return out;
}

// The sidecar of the program: its child that runs pytdx_sidecar.py; 0 when none.
pid_t sidecar_of(pid_t program) {
  for (const auto& row : test::process_table()) {
    if (row.ppid != program || row.state == 'Z') continue;
    if (test::read_proc_file("/proc/" + std::to_string(row.pid) + "/cmdline").find("pytdx_sidecar.py") !=
        std::string::npos) {
      return row.pid;
    }
  }
  return 0;
}

// The program's sidecar over time, sampled every 100 ms from a thread of its
// own: each change (0 while none runs) after the first one appeared.
class SidecarWatch {
 public:
  explicit SidecarWatch(pid_t program)
      : thread_([this, program] {
          while (running_) {
            const pid_t now = sidecar_of(program);
            {
              std::lock_guard lock(mu_);
              if ((now != 0 || !seen_.empty()) && (seen_.empty() || seen_.back() != now)) seen_.push_back(now);
            }
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}
  ~SidecarWatch() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<pid_t> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  pid_t first() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? 0 : seen_.front();
  }

 private:
  std::mutex mu_;
  std::vector<pid_t> seen_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Names of the program's threads, each with how many carry it.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = test::read_proc_file((task.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++out[name];
  }
  return out;
}

// Stops the sidecar's accepting: the process is stopped and its listen queue
// is filled, so that a further connection waits in the kernel for an accept
// that does not come. Undone (the process continued) when the object goes.
class NotAccepting {
 public:
  NotAccepting(pid_t sidecar, uint16_t port) : pid_(sidecar) {
    ::kill(pid_, SIGSTOP);
    for (int i = 0; i < 256; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) break;
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;  // this one waits: the queue is full
        break;
      }
      held_.push_back(std::move(fd));
    }
  }
  ~NotAccepting() { resume(); }
  bool full() const { return full_; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
    held_.clear();
  }

 private:
  pid_t pid_;
  bool full_ = false;
  std::vector<UniqueFd> held_;
};

// The test's environment with `extra` ("NAME=value") in place of the entries
// of the same names.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced_entry = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return entry.starts_with(std::string_view(x).substr(0, x.find('=') + 1));
    });
    if (!replaced_entry) env.emplace_back(entry);
  }
  return env;
}

// The program and its shell module, linked (or copied) into `bin`, so that
// the front end it finds first is the one in `bin`.
bool place_program(const fs::path& bin) {
  for (const char* name : {"orvanta", "orvanta-gtk-shell.so"}) {
    std::error_code ec;
    fs::create_hard_link(test::binary_dir() / name, bin / name, ec);
    if (ec) fs::copy_file(test::binary_dir() / name, bin / name, ec);
    if (ec) return false;
  }
  return true;
}

int exit_within(pid_t pid, seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return -1;
}

TEST(DesktopWindowSession, SidecarLivesOnForwardedRoutesAnswerAndTheMainLoopNeverWaits) {
  static const test::XServer x;
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  if (!test::program_available("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin", front = bin / "charting_library-master-main";
  fs::create_directories(front);
  ASSERT_TRUE(place_program(bin));
  fs::copy_file(test::source_dir() / "resources" / "charting_library-master-main" / "pytdx_sidecar.py",
                front / "pytdx_sidecar.py");
  Control control;
  std::ofstream(front / "index.html") << replaced(kMainPage, "@CONTROL@", control.origin());
  SessionBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";

  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const int service_port = test::free_loopback_port();
  int sidecar_port = test::free_loopback_port();
  while (sidecar_port == service_port) sidecar_port = test::free_loopback_port();
  const fs::path data = dir.path() / "data", launcher = data / "runtime" / "launcher.log";
  std::vector<std::string> env = merged_env({
      "ORVANTA_APP_DATA_DIR=" + data.string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
      "XDG_DATA_HOME=" + (dir.path() / "xdg").string(), "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "HOME=" + dir.path().string(),
      "ORVANTA_INPROC_PORT=" + std::to_string(service_port),
      "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(sidecar_port),
      "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
      "ORVANTA_IWENCAI_LOGIN_URL=" + control.origin() + "/login",
      // The program's languages come from the C locale's world, as in a bare session.
      "LANG=C", "LC_ALL=",
  });
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = (bin / "orvanta").string(), out = (dir.path() / "out").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  const pid_t program = test::fork_bound([&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(1, 2) < 0) return 127;
    ::execve(exe.c_str(), argv.data(), envp.data());
    return 127;
  });
  ASSERT_GT(program, 0);
  // Whatever happens below, the program does not outlive the test.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (exit_within(pid, seconds(0)) < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{program};
  auto logs = [&] { return "\n--- out:\n" + test::read_file_or_empty(out) + "\n--- launcher.log:\n" +
                           test::read_file_or_empty(launcher); };

  SidecarWatch sidecars(program);
  auto ready = control.wait_for("ready", seconds(120));
  ASSERT_TRUE(ready) << "the main page did not load" << logs();
  const pid_t sidecar = sidecars.first();
  ASSERT_GT(sidecar, 0) << logs();
  MainLoopTick tick(bus.address(), program);
  ASSERT_TRUE(tick.ok()) << tick.why();
  // The language the page sees is a tag its own Intl accepts.
  const std::string language = ready->value("language", "");
  EXPECT_TRUE(std::regex_match(language, std::regex("[a-z]{2,3}(-[A-Za-z0-9]{2,8})*"))) << language;
  EXPECT_EQ(ready->value("canonical", ""), language);
  // The start-up's thread name stays with it: later threads carry their own.
  const auto names = thread_names(program);
  EXPECT_FALSE(names.contains("service-start")) << "threads named after the finished start-up thread: "
                                                << names.at("service-start");

  // The steady phase: the sidecar stays, and the forwarded route answers.
  const size_t steady_from = control.report_count();
  std::this_thread::sleep_for(kSteadyPhase);
  const auto steady = control.forwarded(steady_from, control.report_count());
  EXPECT_EQ(sidecars.seen(), std::vector<pid_t>{sidecar}) << "the sidecar ended or was replaced (0: none ran)"
                                                          << logs();
  EXPECT_GE(steady.size(), 20u) << "the page fetched the forwarded route about once a second";
  std::vector<json> refused;
  for (const json& r : steady) {
    // The stand-in sidecar's own answer to a route it does not know.
    const bool by_sidecar = r.value("status", 0) == 404 && r.value("engine", "") == "python-fallback" &&
                            r.value("body", "").find("/api/e2e-forwarded/") != std::string::npos;
    if (!by_sidecar) refused.push_back(r);
  }
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << steady.size()
                               << " answers were not the sidecar's, the first: " << refused.front().dump();

  // The login window opens the way the page opens it; then the sidecar stops
  // accepting and the login page copies its key.
  control.set_phase("login");
  ASSERT_TRUE(control.wait_for("login-ready", seconds(30))) << logs();
  const size_t hold_from = control.report_count();
  control.set_phase("hold");
  ASSERT_TRUE(control.wait_for("holding", seconds(10), hold_from));
  const size_t copy_from = control.report_count();
  {
    NotAccepting stopped(sidecar_of(program), static_cast<uint16_t>(sidecar_port));
    ASSERT_TRUE(stopped.full()) << "the sidecar's listen queue did not fill";
    control.set_phase("copy");
    // A little longer than the forward may wait, and below the three failed
    // checks (at least 10 s) after which the watchdog would replace the sidecar.
    std::this_thread::sleep_for(seconds(4));
  }
  control.set_phase("run");
  auto saved = control.wait_for("key-saved", seconds(20), copy_from);
  ASSERT_TRUE(saved) << logs();
  EXPECT_EQ(saved->value("key", ""), kKey);
  // The sidecar answers again, still the same process.
  const size_t after_from = control.report_count();
  std::this_thread::sleep_for(seconds(3));
  const auto after = control.forwarded(after_from, control.report_count());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().value("status", 0), 404) << after.back().dump();
  EXPECT_EQ(sidecars.seen(), std::vector<pid_t>{sidecar});
  std::printf("the main loop answered %d times, the slowest after %lld ms\n", tick.ticks(),
              static_cast<long long>(tick.longest().count()));
  EXPECT_GT(tick.ticks(), 100);
  EXPECT_LT(tick.longest(), seconds(1)) << "the main loop stopped turning for " << tick.longest().count()
                                        << " ms";
  const std::string log = test::read_file_or_empty(launcher);
  EXPECT_EQ(log.find("respawning"), std::string::npos) << logs();

  // Both windows close as the window manager closes them; the main page
  // confirms the close and the program ends, leaving nothing running.
  sidecars.stop();
  const std::set<pid_t> started = descendants(program);
  test::XWindows windows;
  ASSERT_TRUE(windows.ok());
  const unsigned long login = windows.find(program, "登录同花顺 — 点击任意 Skill → 复制 API Key");
  const unsigned long main_window = windows.find(program, "Orvanta");
  ASSERT_NE(login, 0u);
  ASSERT_NE(main_window, 0u);
  windows.request_close(login);
  for (int i = 0; i < 100 && windows.find(program, "登录同花顺 — 点击任意 Skill → 复制 API Key"); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  windows.request_close(main_window);
  EXPECT_EQ(exit_within(program, seconds(30)), 0) << logs();
  tick.stop();
  for (pid_t pid : started) {
    EXPECT_TRUE(test::wait_process_ended(pid, milliseconds(10'000)))
        << "pid " << pid << " (" << test::read_proc_file("/proc/" + std::to_string(pid) + "/comm")
        << ") outlived the program";
  }
  EXPECT_NE(test::read_file_or_empty(launcher).find("stopping owned python server process"), std::string::npos);
}

}  // namespace
}  // namespace orv
