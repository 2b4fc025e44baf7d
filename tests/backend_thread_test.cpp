// The backend thread end to end: the handed-over listener, the port check
// and the boot, with real HTTP over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/mod.hpp"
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
  std::thread backend(backend_runtime_thread, tmp.path(), std::move(*listener));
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

}  // namespace
}  // namespace orv
