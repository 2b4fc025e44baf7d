// The backend thread end to end: the handed-over listener, the port check,
// the boot and the hand-off of the sidecar's port, with real HTTP over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "backend/mod.hpp"
#include "platform/private_files.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

constexpr const char* kToken = "dGVzdC10b2tlbi1mb3ItdGhlLWJhY2tlbmQtdGhyZWFk";

// Sends this thread's standard error to a file while alive.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(BackendThreadTest, PortMismatchStopsTheThreadAndClosesTheListener) {
  // Restored at the end: later tests start programs with this environment.
  test::ScopedEnv env;
  test::TempDir tmp;
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->local_port();
  const std::uint16_t configured = port == 65535 ? 65534 : port + 1;
  env.set("ORVANTA_INPROC_PORT", std::to_string(configured));
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string());
  StderrCapture capture(tmp.path() / "stderr.txt");
  std::thread backend(backend_runtime_thread, tmp.path(), std::move(*listener), nullptr);
  backend.join();
  EXPECT_EQ(capture.restore(), "inproc backend stopped: reserved Inproc port mismatch: config=" +
                                   std::to_string(configured) +
                                   " listener=" + std::to_string(port) + "\n");
  EXPECT_THROW(test::HttpTestClient{port}, std::runtime_error);  // nothing listens any more
}

TEST(BackendThreadTest, BootServesHealthOnABlockingListener) {
  test::ScopedEnv env;
  test::TempDir tmp;
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->local_port();
  const int listen_fd = listener->native_handle();
  env.set("ORVANTA_INPROC_PORT", std::to_string(port));
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string());
  env.set("ORVANTA_LOCAL_HISTORY_TOKEN", std::string(kToken) + "\n");
  env.set("ORVANTA_PYTHON_FALLBACK_PORT", "1");  // no sidecar listens there
  // The boot starts a first-install delivery: to loopback, where nothing listens.
  env.set("ORVANTA_AUTH_SERVER_URL", "http://127.0.0.1:1");
  auto rt = AsyncRuntime::create(2, 2);
  ASSERT_TRUE(rt.has_value());
  Result<void> ended;
  std::thread backend([&] {
    ended = (*rt)->block_on(reserved_port_check(tmp.path(), std::move(*listener)));
  });
  auto client = std::make_unique<test::HttpTestClient>(port);  // open before the boot
  auto health = client->request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(*health.header("content-type"), "text/plain; charset=utf-8");
  // The boot recorded its two first-install stages before serving.
  std::ifstream outbox(tmp.path() / "first_install_outbox.json");
  std::stringstream queued;
  queued << outbox.rdbuf();
  const std::string stages = queued.str();
  EXPECT_NE(stages.find("\"first_process_started\""), std::string::npos) << stages;
  EXPECT_NE(stages.find("\"local_backend_ready\""), std::string::npos) << stages;
  EXPECT_EQ(client->request("GET", "/api/user/profile").status, 403);
  // With the token a protected path that no route serves reaches the fallback,
  // which forwards it: no sidecar listens here, so it answers 502 "unhealthy".
  auto passed = client->request("GET", "/api/sync/x/y/z", {{"x-ov-local-auth", kToken}});
  EXPECT_EQ(passed.status, 502);
  ASSERT_NE(passed.header("x-orvanta-proxy-error"), nullptr);
  EXPECT_EQ(*passed.header("x-orvanta-proxy-error"), "unhealthy");
  EXPECT_TRUE(client->open());
  client.reset();
  // Serving ends only when accepting fails: make it fail.
  ::shutdown(listen_fd, SHUT_RDWR);
  backend.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "accept_failed");
  // The boot's background schedules never end by themselves.
  (*rt)->shutdown();
}

// The first-install outbox of the data folder `dir`, once it holds `stage`
// (20 s at most); the text read last otherwise.
std::string outbox_once_it_holds(const std::filesystem::path& dir, const std::string& stage) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = read_file(dir / "first_install_outbox.json").value_or("");
    if (text.find("\"" + stage + "\"") != std::string::npos) break;
    ::usleep(20'000);
  }
  return text;
}

// The environment of a boot on `listener_port` in `data`, whose sidecar port
// variable names a port where no sidecar listens.
void set_boot_env(test::ScopedEnv& env, std::uint16_t listener_port, const std::filesystem::path& data) {
  env.set("ORVANTA_INPROC_PORT", std::to_string(listener_port));
  env.set("ORVANTA_APP_DATA_DIR", data.string());
  env.set("ORVANTA_LOCAL_HISTORY_TOKEN", kToken);
  env.set("ORVANTA_PYTHON_FALLBACK_PORT", "1");
  env.set("ORVANTA_AUTH_SERVER_URL", "http://127.0.0.1:1");
}

// A boot begun before its sidecar was accepted builds the state and records
// the first stage, then holds: a request that arrives meanwhile waits in the
// listener's queue and is answered once the port is given, and forwarded
// requests go to the given port, not to the one the environment named.
TEST(BackendThreadTest, BootHeldForTheSidecarPortServesOnceGivenAndForwardsThere) {
  test::ScopedEnv env;
  test::TempDir tmp;
  test::FakeHttpServer sidecar([](const test::FakeRequest&) {
    test::FakeReply reply;
    reply.headers = {{"content-type", "application/json"}};
    reply.body = R"({"s":"ok"})";
    return reply;
  });
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->local_port();
  const int listen_fd = listener->native_handle();
  set_boot_env(env, port, tmp.path());
  auto hand_off = std::make_shared<SidecarPortHandOff>();
  auto rt = AsyncRuntime::create(2, 2);
  ASSERT_TRUE(rt.has_value());
  Result<void> ended;
  std::thread backend([&] {
    ended = (*rt)->block_on(reserved_port_check(tmp.path(), std::move(*listener), hand_off));
  });

  // Held: the first stage is there, the stage of a ready service is not.
  const std::string before = outbox_once_it_holds(tmp.path(), "first_process_started");
  EXPECT_NE(before.find("\"first_process_started\""), std::string::npos) << before;
  EXPECT_EQ(before.find("\"local_backend_ready\""), std::string::npos) << before;
  EXPECT_EQ(sidecar.connections_accepted(), 0u);
  const int early = test::connect_loopback(port);
  ASSERT_GE(early, 0);
  const timeval limit{20, 0};  // a boot that never serves fails the test, not the run
  ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string health = test::raw_request(port, "GET", "/health", {}, {});
  ASSERT_EQ(::send(early, health.data(), health.size(), MSG_NOSIGNAL), static_cast<ssize_t>(health.size()));

  // No answer while held (a correct boot never answers here, however slow the machine).
  pollfd held{early, POLLIN, 0};
  EXPECT_EQ(::poll(&held, 1, 200), 0);

  hand_off->give(static_cast<std::uint16_t>(sidecar.port()));
  std::string answer;
  char buf[512];
  for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(early, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(early);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(outbox_once_it_holds(tmp.path(), "local_backend_ready").find("\"local_backend_ready\""),
            std::string::npos);

  auto client = std::make_unique<test::HttpTestClient>(port);
  auto forwarded = client->request("GET", "/api/sync/x/y/z", {{"x-ov-local-auth", kToken}});
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(forwarded.body, R"({"s":"ok"})");
  bool reached = false;
  for (const auto& r : sidecar.requests()) reached = reached || r.target == "/api/sync/x/y/z";
  EXPECT_TRUE(reached);
  client.reset();
  ::shutdown(listen_fd, SHUT_RDWR);
  backend.join();
  EXPECT_FALSE(ended.has_value());
  (*rt)->shutdown();
}

// A withdrawn port (the start-up failed) ends the thread without serving and
// without a line on standard error; the listener is closed by then.
TEST(BackendThreadTest, WithdrawnSidecarPortEndsTheThreadUnservedAndSilent) {
  test::ScopedEnv env;
  test::TempDir tmp;
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->local_port();
  set_boot_env(env, port, tmp.path());
  auto hand_off = std::make_shared<SidecarPortHandOff>();
  StderrCapture capture(tmp.path() / "stderr.txt");
  std::thread backend(backend_runtime_thread, tmp.path(), std::move(*listener), hand_off);
  (void)outbox_once_it_holds(tmp.path(), "first_process_started");
  hand_off->withdraw();
  hand_off->give(port == 65535 ? 65534 : port + 1);  // too late: the first word counts
  EXPECT_TRUE(hand_off->wait_thread_end(20'000));
  backend.join();
  EXPECT_EQ(capture.restore(), "");
  EXPECT_EQ(test::connect_loopback(port), -1);  // nothing listens any more
  const std::string outbox = read_file(tmp.path() / "first_install_outbox.json").value_or("");
  EXPECT_EQ(outbox.find("\"local_backend_ready\""), std::string::npos) << outbox;
}

}  // namespace
}  // namespace orv
