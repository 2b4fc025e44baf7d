// The headless entry as a process: it refuses bad ports with status 101 and
// its message, and otherwise runs the sidecar and serves /health until SIGTERM;
// the page's log records it stores and the packages it builds carry no secret.
// In process, its steps serve nothing before the token file is written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app_setup.hpp"
#include "platform/private_files.hpp"
#include "platform/tcp_listener.hpp"
#include "desktop/startup.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

// `in_child`, when given, runs in the child just before the program starts.
Child spawn_headless(const std::vector<std::string>& env, const std::function<void()>& in_child = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const std::string exe = (test::binary_dir() / "orvanta").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--headless"), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  child.pid = test::fork_bound([&] {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (in_child) in_child();
    ::execve(exe.c_str(), argv.data(), envp.data());
    return 127;
  });
  EXPECT_GT(child.pid, 0);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

// Reads until end of file, or until a line feed when `one_line` is set.
std::string read_from(int fd, bool one_line) {
  std::string text;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) break;
    if (::read(fd, &c, 1) != 1) break;
    text += c;
    if (one_line && c == '\n') break;
  }
  return text;
}

int wait_headless_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HeadlessTest, RefusesBadPortsWithStatus101) {
  auto busy = TcpListener::bind_loopback(0);
  ASSERT_TRUE(busy);
  const std::string taken = std::to_string(*busy->local_port());
  struct Case {
    const char* name;
    std::string port;
    std::string stderr_start;
  };
  const Case cases[] = {
      {"explicit busy port", taken, "Inproc 服务显式端口 " + taken + " 已被占用或无法使用: "},
      {"port out of range", "65536", "ORVANTA_INPROC_PORT 必须是 1-65535 的端口号\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(), "ORVANTA_INPROC_PORT=" + c.port,
                                  "HOME=" + data.path().string()});
    const std::string out = read_from(child.out, false);
    const std::string err = read_from(child.err, false);
    EXPECT_EQ(wait_headless_exit(child.pid), 101);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
    ::close(child.out);
    ::close(child.err);
  }
}

bool port_free(uint16_t port) { return TcpListener::bind_loopback(port).has_value(); }

// Port 9001 held by the test. Another test's product may hold it for a
// moment and let it go while this one starts: wait up to 10 s for it; one
// held longer than that is taken as another program's, busy throughout.
std::optional<TcpListener> hold_default_port() {
  for (int i = 0; i < 500; ++i) {
    if (auto held = TcpListener::bind_loopback(9001)) return std::move(*held);
    ::usleep(20'000);
  }
  return std::nullopt;
}

// Two starts in a row with the default native port taken: each picks a free
// port, runs the sidecar on the explicit port, writes local_ports.json, serves
// /health and, on SIGTERM, stops the sidecar. The token differs every time.
TEST(HeadlessTest, ServesWithItsSidecarUntilSigtermAndStopsIt) {
  auto default_port = hold_default_port();
  test::TempDir data;
  std::string previous_token;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const uint16_t sidecar = static_cast<uint16_t>(test::free_loopback_port());
    Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(),
                                  "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(sidecar),
                                  "HOME=" + data.path().string()});
    const std::string line = read_from(child.out, true);
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << read_from(child.err, false);
    const std::string port = line.substr(17, line.size() - 19);
    EXPECT_NE(port, "9001");
    EXPECT_EQ(line.find("ov_local_history_token"), std::string::npos);
    const std::string token = read_file(data.path() / "local_history_token").value_or("");
    EXPECT_EQ(token.size(), 44u);
    EXPECT_NE(token, previous_token);
    previous_token = token;
    struct stat st{};
    ASSERT_EQ(::stat((data.path() / "local_history_token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto answer = raw_health_probe("127.0.0.1:" + port, "/health");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(health_answer_ok(*answer)) << *answer;
    EXPECT_EQ(read_file(data.path() / "local_ports.json").value_or(""),
              "{\n  \"inproc\": " + port + ",\n  \"python_fallback\": " + std::to_string(sidecar) + "\n}");
    // A path the service does not serve comes back as the stand-in sidecar's 404 JSON.
    const auto forwarded = raw_health_probe("127.0.0.1:" + port, "/unknown/forwarded?x=1");
    ASSERT_TRUE(forwarded);
    EXPECT_TRUE(forwarded->starts_with("HTTP/1.1 404")) << *forwarded;
    EXPECT_NE(forwarded->find("x-orvanta-proxy-engine: python-fallback"), std::string::npos) << *forwarded;
    EXPECT_NE(forwarded->find("not served by the stand-in sidecar: /unknown/forwarded"), std::string::npos)
        << *forwarded;
    // A run without windows maps no library of the window toolkit, nor the
    // key-chain's (libsecret and GLib come with the first key-chain call).
    const std::string maps = test::read_file_or_empty("/proc/" + std::to_string(child.pid) + "/maps");
    ASSERT_NE(maps.find("/orvanta"), std::string::npos) << maps;
    for (const char* library : {"libgtk-3.so", "libwebkit2gtk", "libsecret-1.so", "libglib-2.0.so", "libgio-2.0.so"})
      EXPECT_EQ(maps.find(library), std::string::npos) << library;
    const auto sidecar_health = raw_health_probe("127.0.0.1:" + std::to_string(sidecar), "/health");
    ASSERT_TRUE(sidecar_health);
    EXPECT_TRUE(health_answer_ok(*sidecar_health));
    const std::string snapshot = read_file(data.path() / "runtime" / "environment_snapshot.json").value_or("");
    EXPECT_NE(snapshot.find("\"health_ok\": true"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find(run == 0 ? "\"first_start\": true" : "\"first_start\": false"), std::string::npos);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_headless_exit(child.pid), 0);
    EXPECT_TRUE(port_free(sidecar)) << "the sidecar is stopped with the process";
    const std::string log = read_file(data.path() / "runtime" / "launcher.log").value_or("");
    EXPECT_NE(log.find("inproc backend healthy"), std::string::npos) << log;
    EXPECT_NE(log.find("stopping owned python server process"), std::string::npos) << log;
    EXPECT_EQ(log.find(token.substr(0, 43)), std::string::npos) << "the token never reaches a log";
    ::close(child.out);
    ::close(child.err);
  }
}

// The running product with its stand-in sidecar: a look-alike origin, or a
// page on another local port (the sidecar's too), is refused with 403 and
// gets no CORS echo; no spelling of a protected path reaches the sidecar
// without the token (a reply naming the path is the sidecar's), nor a raw
// byte after it that the stand-in would read as white space; a request with
// two Host, Origin or Sec-Fetch-Site lines gets 400, and one with a transfer
// coding the service does not read gets 400 and the connection's end.
TEST(HeadlessTest, RefusesLookAlikeOriginsSpelledProtectedPathsAndRepeatedHosts) {
  test::TempDir data;
  const int sidecar_port = test::free_loopback_port();
  Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(),
                                "ORVANTA_INPROC_PORT=" + std::to_string(test::free_loopback_port()),
                                "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(sidecar_port),
                                "HOME=" + data.path().string()});
  const std::string line = read_from(child.out, true);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << read_from(child.err, false);
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(17, line.size() - 19)));
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string token = read_file(data.path() / "local_history_token").value_or("").substr(0, 43);

  const char* look_alikes[] = {
      "https://127.0.0.1.evil.example", "http://[::1].evil.example", "http://127.0.0.1x",
      "http://127.0.0.1a.com",          "http://127.0.0.1:80.evil.example", "HTTP://127.0.0.1",
      "http://localhost.",              "http://127.0.0.1\xC3\xA9",
  };
  const std::string other_ports[] = {"http://127.0.0.1:" + std::to_string(sidecar_port),
                                     "http://localhost:" + std::to_string(port == 65535 ? port - 1 : port + 1)};
  std::vector<std::string> foreign(std::begin(look_alikes), std::end(look_alikes));
  foreign.insert(foreign.end(), std::begin(other_ports), std::end(other_ports));
  for (const std::string& origin : foreign) {
    for (const char* method : {"GET", "OPTIONS"}) {
      test::HttpTestClient client(port);
      auto r = client.request(method, "/backtest/stats", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
      EXPECT_EQ(r.status, 403) << method << " " << origin;
      EXPECT_EQ(r.body, R"({"errmsg":"request origin not allowed","s":"error"})") << method << " " << origin;
      EXPECT_EQ(r.header("access-control-allow-origin"), nullptr) << method << " " << origin;
    }
  }
  {
    test::HttpTestClient client(port);
    auto mine = client.request("GET", "/health", {{"Origin", own}});
    EXPECT_EQ(mine.status, 200);
    ASSERT_NE(mine.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(*mine.header("access-control-allow-origin"), own);
    EXPECT_EQ(client.request("GET", "/health", {{"Sec-Fetch-Site", "same-origin\xC3\xA9"}}).status, 403);
  }

  struct Target {
    const char* target;
    int status;  // without the token
  };
  const Target targets[] = {
      {"/signals/batches/sync;x=1", 403}, {"/signals/batches/sync/", 403},   {"/signals/batches/sync%20", 403},
      {"/signals/batches/sync%09", 403},  {"/signals/batches/sync#x", 400},  {"/user_state;x/y", 403},
      {"/api/market%20/quotes", 403},
  };
  for (const auto& t : targets) {
    test::HttpTestClient client(port);
    auto bare = client.request("GET", t.target);
    EXPECT_EQ(bare.status, t.status) << t.target;
    EXPECT_EQ(bare.body.find("stand-in sidecar"), std::string::npos) << t.target << ": " << bare.body;
    // With the token the same target passes the gate (a refused target stays refused).
    auto with_token = client.request("GET", t.target, {{"x-ov-local-auth", token}});
    if (t.status == 400) {
      EXPECT_EQ(with_token.status, 400) << t.target;
    } else {
      EXPECT_NE(with_token.status, 403) << t.target << ": " << with_token.body;
    }
  }
  {
    test::HttpTestClient client(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto twice = client.request("GET", "/health", {{"Host", host}, {"Host", "evil.example"}});
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "more than one host header");
  }
  const std::pair<test::HeaderList, std::string> repeated[] = {
      {{{"Origin", own}, {"Origin", "https://evil.example"}}, "more than one origin header"},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, "more than one sec-fetch-site header"},
  };
  for (const auto& [headers, text] : repeated) {
    test::HttpTestClient client(port);
    auto r = client.request("GET", "/health", headers);
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr) << text;
  }
  // Python's server splits its request line on NBSP and NEL: the stand-in
  // would answer for the protected path itself.
  for (const char* method : {"GET", "DELETE"}) {
    for (const char* tail : {"\xA0", "\x85", "\xA0\xA0"}) {
      const std::string target = std::string("/signals/batches/sync") + tail;
      test::HttpTestClient client(port);
      auto r = client.exchange(test::raw_request(port, method, target, {}, ""));
      EXPECT_EQ(r.status, 400) << method << " " << target;
      EXPECT_EQ(r.body, "invalid request target") << method << " " << target;
    }
  }
  {
    test::HttpTestClient client(port);
    const std::string next = test::raw_request(port, "GET", "/health", {}, "");
    auto r = client.exchange(test::raw_request(port, "POST", "/client_log", {{"Transfer-Encoding", "identity"}},
                                               next) + next);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid transfer encoding");
    EXPECT_EQ(client.exchange("").status, 0);  // nothing behind it is served
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_headless_exit(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

// A start-up that fails after the sidecar started (local_ports.json cannot be
// written) ends with status 101 and leaves no sidecar on the port. The
// backend, begun beside the sidecar, never served: its standard error holds
// the failure alone and no ready stage was recorded.
TEST(HeadlessTest, FailureAfterTheSidecarStartedStopsItAndExits101) {
  // The stored ports cannot be written: a folder that cannot be removed holds
  // the name of their temporary file, which carries the program's pid.
  test::TempDir data;
  const uint16_t sidecar = static_cast<uint16_t>(test::free_loopback_port());
  const std::string blocked = (data.path() / "local_ports.tmp.").string();
  Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(),
                                "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(sidecar),
                                "HOME=" + data.path().string(),
                                // The boot's first-install delivery: to loopback, where nothing listens.
                                "ORVANTA_AUTH_SERVER_URL=http://127.0.0.1:1"},
                               [&blocked] {
                                 const std::string folder = blocked + std::to_string(::getpid());
                                 ::mkdir(folder.c_str(), 0700);
                                 ::mkdir((folder + "/blocker").c_str(), 0700);
                               });
  const std::string out = read_from(child.out, false);
  const std::string err = read_from(child.err, false);
  EXPECT_EQ(wait_headless_exit(child.pid), 101);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find("inproc backend"), std::string::npos) << err;
  const std::string outbox = read_file(data.path() / "first_install_outbox.json").value_or("");
  EXPECT_EQ(outbox.find("local_backend_ready"), std::string::npos) << outbox;
  const std::string log = read_file(data.path() / "runtime" / "launcher.log").value_or("");
  EXPECT_NE(log.find("python server health check ok attempt=1"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping owned python server process"), std::string::npos) << log;
  EXPECT_TRUE(port_free(sidecar));
  ::close(child.out);
  ::close(child.err);
}

// A /proc file's text; empty when the process went away, also in the middle
// of the read (which fails with ESRCH then).
std::string proc_text(const fs::path& path) { return read_file(path).value_or(""); }

// The live processes started for the data folder `data` (they carry it in
// their environment): the sidecar and anything it started.
std::vector<pid_t> children_of_data_folder(const fs::path& data) {
  std::vector<pid_t> out;
  const std::string needle = "ORVANTA_APP_DATA_DIR=" + data.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(e.path() / "stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) continue;  // gone or a zombie
    const std::string env = proc_text(e.path() / "environ");
    const std::string cmd = proc_text(e.path() / "cmdline");
    if (cmd.find("pytdx_sidecar.py") == std::string::npos) continue;
    std::size_t at = 0;
    for (std::size_t end; (end = env.find('\0', at)) != std::string::npos; at = end + 1) {
      if (env.compare(at, end - at, needle) == 0) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Waits up to 2 s for no process of the data folder to be left.
bool no_child_left(const fs::path& data) {
  for (int i = 0; i < 100; ++i) {
    if (children_of_data_folder(data).empty()) return true;
    ::usleep(20'000);
  }
  return false;
}

// Polls the log `name` of the data folder until it holds `text` (20 s at most).
bool runtime_log_reaches(const fs::path& data, const std::string& name, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (read_file(data / "runtime" / name).value_or("").find(text) != std::string::npos) return true;
    ::usleep(20'000);
  }
  return false;
}

// A stop at any point of start-up stops what was started; a killed product
// takes its sidecar with it.
TEST(HeadlessTest, StopsAtAnyPointOfStartUpLeaveNoChild) {
  struct Case {
    const char* name;
    const char* wait_for;  // launcher log text to wait for; null: none
    int signal;
  } cases[] = {
      {"at once", nullptr, SIGTERM},
      {"as the sidecar starts", "startup stage: python sidecar", SIGTERM},
      {"right after the sidecar started", "python server process started", SIGTERM},
      {"right after health", "inproc backend healthy", SIGTERM},
      {"killed after health", "inproc backend healthy", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(),
                                  "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(test::free_loopback_port()),
                                  "HOME=" + data.path().string(), "PATH=/usr/bin:/bin"});
    if (c.wait_for) {
      ASSERT_TRUE(runtime_log_reaches(data.path(), "launcher.log", c.wait_for));
    }
    ::kill(child.pid, c.signal);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (c.signal == SIGTERM && c.wait_for) {
      EXPECT_TRUE(WIFEXITED(status)) << "status " << status << " (ended by the signal itself)";
    }
    EXPECT_TRUE(no_child_left(data.path())) << children_of_data_folder(data.path()).size() << " left";
    for (pid_t left : children_of_data_folder(data.path())) ::kill(left, SIGKILL);
    ::close(child.out);
    ::close(child.err);
  }
}

// A page log record holding a bearer token, a password, an API key and three
// signed URLs is stored in client_events.log and client_errors.log with each
// secret masked and the rest of the text kept; the diagnostics package keeps
// none of them either, also where another log of the folder holds them.
TEST(HeadlessTest, PageLogSecretsReachNoLogAndNoPackage) {
  test::TempDir data;
  const std::vector<std::string> secrets = {
      "eyJhbGciOiJIUzI1NiJ9.e30.c2ln", "Hunter2-Secret", "sk-proj-9f8e7d6c5b4a39281706f5e4d3c2b1a0",
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "a1b2c3d4e5f60718293a4b5c6d7e8f90", "5d41402abc4b2a76b9719d911017c592"};
  const std::string cos = "https://b.cos.example/o.png?q-sign-algorithm=sha1&q-ak=AKIDx&q-signature=" + secrets[3];
  const std::string s3 = "https://s3.example/b/o?X-Amz-Algorithm=AWS4&X-Amz-Signature=" + secrets[4];
  const std::string cdn = "https://cdn.example/v.m3u8?sign=" + secrets[5] + "&t=1700000000";
  // Kept (masked alike) wherever the package finds them: in another log of the folder too.
  fs::create_directories(data.path() / "runtime");
  std::ofstream(data.path() / "runtime" / "request_events.log")
      << "GET " << cos << " key " << secrets[2] << " " << s3 << " " << cdn << "\n";
  const uint16_t port = static_cast<uint16_t>(test::free_loopback_port());
  Child child = spawn_headless({"ORVANTA_APP_DATA_DIR=" + data.path().string(),
                                "ORVANTA_INPROC_PORT=" + std::to_string(port),
                                "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(test::free_loopback_port()),
                                "HOME=" + data.path().string()});
  const std::string line = read_from(child.out, true);
  ASSERT_EQ(line.rfind("http://127.0.0.1:" + std::to_string(port), 0), 0u) << read_from(child.err, false);

  const nlohmann::json record = {
      {"level", "error"},
      {"message", "refresh failed with Bearer " + secrets[0]},
      {"stack", "at login (password=" + secrets[1] + ")"},
      {"url", cos},
      {"details", {{"key", secrets[2]}, {"s3", s3}, {"cdn", cdn}}}};
  test::HttpTestClient client(port);
  const auto logged = client.request("POST", "/client_log", {{"Content-Type", "application/json"}}, record.dump());
  ASSERT_EQ(logged.status, 200) << logged.body;
  for (const char* file : {"client_events.log", "client_errors.log"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(runtime_log_reaches(data.path(), file, "refresh failed with Bearer "));
    const std::string text = read_file(data.path() / "runtime" / file).value_or("");
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    const auto stored = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(stored["message"], "refresh failed with Bearer [redacted]");
    EXPECT_EQ(stored["stack"], "at login ([redacted]");
    EXPECT_EQ(stored["url"], "https://b.cos.example/o.png?q-sign-algorithm=sha1&q-ak=AKIDx&[redacted]");
    EXPECT_EQ(stored["details"], nlohmann::json({{"key", "[redacted]"},
                                                 {"s3", "https://s3.example/b/o?X-Amz-Algorithm=AWS4&[redacted]"},
                                                 {"cdn", "https://cdn.example/v.m3u8?[redacted]&t=1700000000"}}));
  }

  const auto package = client.request("GET", "/app/diagnostics/package");
  ASSERT_EQ(package.status, 200) << package.body;
  for (const auto& secret : secrets) EXPECT_EQ(package.body.find(secret), std::string::npos) << secret;
  EXPECT_NE(package.body.find("GET https://b.cos.example/o.png?q-sign-algorithm=sha1&q-ak=AKIDx&[redacted] key "
                              "[redacted] https://s3.example/b/o?X-Amz-Algorithm=AWS4&[redacted] "
                              "https://cdn.example/v.m3u8?[redacted]&t=1700000000\n"),
            std::string::npos);
  EXPECT_NE(package.body.find("refresh failed with Bearer [redacted]"), std::string::npos);
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_headless_exit(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

// The service start-up in process, with the real stand-in sidecar and the
// real backend: the token file's write, which runs beside the sidecar's
// start, is held until the sidecar is accepted, then ends with the case's
// outcome. While it is held the backend does not answer; a failed
// write ends the start-up with its error, the sidecar stopped and the native
// port closed; a finished one lets the backend serve.
TEST(HeadlessTest, InProcessNothingIsServedBeforeTheTokenFileIsWritten) {
  struct Case {
    const char* name;
    Result<void> write;
  };
  const Case cases[] = {
      {"write ends ok", Result<void>{}},
      {"write fails", fail("token_rotation_failed", "failed to rotate local history token: disk full")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    test::ScopedEnv env;
    const uint16_t native = static_cast<uint16_t>(test::free_loopback_port());
    uint16_t side = static_cast<uint16_t>(test::free_loopback_port());
    while (side == native) side = static_cast<uint16_t>(test::free_loopback_port());
    env.set("ORVANTA_APP_DATA_DIR", data.path().string())
        .set("ORVANTA_INPROC_PORT", std::to_string(native))
        .set("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(side))
        // The boot's first-install delivery: to loopback, where nothing listens.
        .set("ORVANTA_AUTH_SERVER_URL", "http://127.0.0.1:1");
    for (const char* name : {"ORVANTA_APP_INSTANCE_ID", "ORVANTA_LOCAL_HISTORY_TOKEN", "ORVANTA_LOG_DIR"}) {
      env.set(name, std::nullopt);
    }
    // The stand-in front end, found in the data folder's app folder.
    fs::create_directories(data.path() / "app");
    fs::create_directory_symlink(test::source_dir() / "resources" / "charting_library-master-main",
                                 data.path() / "app" / "charting_library-master-main");
    auto plan = service_setup_begin();
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_TRUE(plan->token_written.get());  // the real write; the held one stands in for it
    std::promise<Result<void>> held;
    plan->token_written = held.get_future();
    std::future<Result<ServiceStart>> finished =
        std::async(std::launch::async, [p = std::move(*plan)]() mutable { return service_setup_finish(std::move(p)); });

    ASSERT_TRUE(runtime_log_reaches(data.path(), "launcher.log", "python server health check ok"));
    const std::string host = "127.0.0.1:" + std::to_string(native);
    // The listener is bound and accepts, but no answer comes before the write ends.
    EXPECT_FALSE(raw_health_probe(host, "/health"));
    EXPECT_FALSE(read_file(data.path() / "local_ports.json"));
    held.set_value(c.write);
    Result<ServiceStart> started = finished.get();

    if (c.write) {
      ASSERT_TRUE(started) << started.error().message;
      const auto answer = raw_health_probe(host, "/health");
      ASSERT_TRUE(answer);
      EXPECT_TRUE(health_answer_ok(*answer)) << *answer;
      EXPECT_TRUE(read_file(data.path() / "local_ports.json"));
      owned_python_server_stop(*started->owner);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, c.write.error().message);
      EXPECT_TRUE(runtime_log_reaches(data.path(), "launcher.log", "stopping owned python server process"));
      EXPECT_FALSE(raw_health_probe(host, "/health"));
    }
    EXPECT_TRUE(port_free(side)) << "the sidecar is stopped";
  }
}

}  // namespace
}  // namespace orv
