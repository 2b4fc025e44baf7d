// The desktop program as a process under a private X server: a second launch
// hands over to the running instance and ends at once, also while the first
// is still starting and also when it could open no display of its own, and ends with status 1 when no confirmation comes;
// SIGTERM ends the first through the normal exit path, which stops its sidecar.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tcp_listener.hpp"
#include "platform/unique_fd.hpp"
#include "desktop/startup.hpp"
#include "platform/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/process_table.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"

extern char** environ;

namespace orv {
namespace {
namespace fs = std::filesystem;

// The test's environment with `extra` ("NAME=value") in place of the entries
// of the same names (the first of two entries is the one a program reads).
// `in_child`, when given, runs in the child just before the program starts.
pid_t spawn_desktop(const std::vector<std::string>& extra, const fs::path& log,
                    const std::function<void()>& in_child = {}) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return entry.starts_with(std::string_view(x).substr(0, x.find('=') + 1));
    });
    if (!replaced) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = (test::binary_dir() / "orvanta").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  const pid_t pid = test::fork_bound([&] {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) return 127;
    if (out > 2) ::close(out);
    if (in_child) in_child();
    ::execve(exe.c_str(), argv.data(), envp.data());
    return 127;
  });
  EXPECT_GT(pid, 0);
  return pid;
}

// Waits for the exit of `pid` for up to `limit`; the status, or -1 when it still runs.
int wait_launch_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// wait_launch_exit, and a program still running after `limit` is killed.
int wait_launch_exit_or_kill(pid_t pid, std::chrono::seconds limit) {
  const int status = wait_launch_exit(pid, limit);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

// Without a display the application cannot be built: status 101, a line on
// standard error, nothing written into the data folder.
TEST(DesktopLaunch, WithoutADisplayEndsWithStatus101) {
  test::TempDir dir;
  const std::vector<std::string> env{"DISPLAY=", "WAYLAND_DISPLAY=",
                                     "ORVANTA_APP_DATA_DIR=" + (dir.path() / "data").string(),
                                     "XDG_RUNTIME_DIR=" + dir.path().string(), "HOME=" + dir.path().string()};
  const fs::path out = dir.path() / "out";
  const pid_t pid = spawn_desktop(env, out);
  ASSERT_GT(pid, 0);
  const int status = wait_launch_exit_or_kill(pid, std::chrono::seconds(30));
  EXPECT_EQ(status, 101) << test::read_file_or_empty(out);
  EXPECT_NE(test::read_file_or_empty(out).find("no display can be opened"), std::string::npos) << test::read_file_or_empty(out);
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// One private X server for the tests of this file.
const test::XServer& x_server() {
  static const test::XServer x;
  return x;
}

// The environment of a desktop start in `dir`, on ports of the test's own, so
// that another desktop started beside it (ctest runs tests in parallel)
// neither takes nor sweeps them.
std::vector<std::string> desktop_env(const fs::path& dir) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const int service_port = test::free_loopback_port();
  int sidecar_port = test::free_loopback_port();
  while (sidecar_port == service_port) sidecar_port = test::free_loopback_port();
  return {"ORVANTA_APP_DATA_DIR=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
          "XDG_DATA_HOME=" + (dir / "xdg").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(), "HOME=" + dir.string(),
          "ORVANTA_INPROC_PORT=" + std::to_string(service_port),
          "ORVANTA_PYTHON_FALLBACK_PORT=" + std::to_string(sidecar_port)};
}

// The environment's additions for sidecars that leave marks: their
// interpreter finds a sitecustomize module through PYTHONPATH that writes
// `dir`/marks/started-<pid> when a sidecar starts and ended-<pid> when it ends
// by its own exit path (SIGTERM, its parent gone); one killed by the product's
// stop leaves no end mark. When `gated`, each sidecar waits (up to 40 s)
// before it starts until `dir`/gate exists.
std::vector<std::string> marking_sidecar_env(const fs::path& dir, bool gated) {
  fs::create_directories(dir / "py");
  fs::create_directories(dir / "marks");
  std::ofstream(dir / "py" / "sitecustomize.py")
      << "import atexit, os, time\n"
         "_marks = os.environ.get('ORV_TEST_SIDECAR_MARKS', '')\n"
         "if _marks and os.environ.get('ORVANTA_SIDECAR_NONCE'):\n"
         "    _pid = os.getpid()\n"
         "    open(os.path.join(_marks, 'started-%d' % _pid), 'w').close()\n"
         "    atexit.register(lambda: open(os.path.join(_marks, 'ended-%d' % _pid), 'w').close())\n"
         "    _gate = os.environ.get('ORV_TEST_SIDECAR_GATE', '')\n"
         "    _end = time.monotonic() + 40\n"
         "    while _gate and not os.path.exists(_gate) and time.monotonic() < _end:\n"
         "        time.sleep(0.05)\n";
  std::vector<std::string> env{"PYTHONPATH=" + (dir / "py").string(),
                               "ORV_TEST_SIDECAR_MARKS=" + (dir / "marks").string()};
  if (gated) env.push_back("ORV_TEST_SIDECAR_GATE=" + (dir / "gate").string());
  return env;
}

// The pids of the sidecars that left a `kind` ("started" or "ended") mark.
std::vector<pid_t> sidecar_marks(const fs::path& dir, std::string_view kind) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "marks", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(std::string(kind) + "-")) pids.push_back(std::stoi(name.substr(kind.size() + 1)));
  }
  return pids;
}

bool process_running(pid_t pid) {
  const auto row = test::read_process_row(pid);
  return row && row->state != 'Z';
}

// A start-up step that fails after the sidecar started (here local_ports.json
// cannot be written: a folder that cannot be removed holds the name of its
// temporary file, which carries the program's pid) while the main window's
// web view is being prepared: status 101 with the step's text, the sidecar
// stopped and its port free, no window loaded.
TEST(DesktopLaunch, AStepFailingAfterTheSidecarStartedEndsWith101AndStopsIt) {
  const test::XServer& x = x_server();
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  test::TempDir dir;
  std::vector<std::string> env = desktop_env(dir.path());
  fs::create_directories(dir.path() / "data");
  fs::permissions(dir.path() / "data", fs::perms::owner_all);
  const uint16_t sidecar = static_cast<uint16_t>(std::stoi(env.back().substr(env.back().find('=') + 1)));
  for (std::string& e : marking_sidecar_env(dir.path(), false)) env.push_back(std::move(e));
  const fs::path out = dir.path() / "out";
  const std::string blocked = (dir.path() / "data" / "local_ports.tmp.").string();
  const pid_t pid = spawn_desktop(env, out, [&blocked] {
    const std::string folder = blocked + std::to_string(::getpid());
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "/inner").c_str(), 0700);
  });
  ASSERT_GT(pid, 0);
  const int status = wait_launch_exit_or_kill(pid, std::chrono::seconds(120));
  const std::string text = test::read_file_or_empty(out);
  const std::string launcher = test::read_file_or_empty(dir.path() / "data" / "runtime" / "launcher.log");
  EXPECT_EQ(status, 101) << text;
  EXPECT_NE(text.find("failed to build the application"), std::string::npos) << text;
  EXPECT_NE(launcher.find("python server process started attempt=1"), std::string::npos) << launcher;
  EXPECT_NE(launcher.find("stopping owned python server process"), std::string::npos) << launcher;
  EXPECT_EQ(launcher.find("main window load finished"), std::string::npos) << launcher;
  EXPECT_TRUE(TcpListener::bind_loopback(sidecar).has_value()) << "the sidecar's port is free again";
  const std::vector<pid_t> started = sidecar_marks(dir.path(), "started");
  ASSERT_EQ(started.size(), 1u) << launcher;
  EXPECT_TRUE(test::wait_process_ended(started[0]));
  EXPECT_TRUE(sidecar_marks(dir.path(), "ended").empty()) << "the sidecar ended on its own, not by the stop";
}

// A launch while the first instance is still in its start-up (its sidecar
// held at the gate) hands over and ends: it starts nothing of its own.
TEST(DesktopLaunch, ALaunchDuringTheFirstStartUpHandsOverAndStartsNothing) {
  const test::XServer& x = x_server();
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  test::TempDir dir;
  std::vector<std::string> env = desktop_env(dir.path());
  for (std::string& e : marking_sidecar_env(dir.path(), true)) env.push_back(std::move(e));
  const fs::path out = dir.path() / "first.out";
  const fs::path launcher = dir.path() / "data" / "runtime" / "launcher.log";
  const pid_t first = spawn_desktop(env, out);
  bool starting = false;
  for (int i = 0; i < 2400 && !starting; ++i) {
    starting = !sidecar_marks(dir.path(), "started").empty();
    if (!starting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t second = starting ? spawn_desktop(env, dir.path() / "second.out") : -1;
  const int second_status = second > 0 ? wait_launch_exit_or_kill(second, std::chrono::seconds(30)) : -1;
  std::ofstream(dir.path() / "gate") << "go";
  if (!starting) wait_launch_exit_or_kill(first, std::chrono::seconds(0));
  ASSERT_TRUE(starting) << test::read_file_or_empty(out) << test::read_file_or_empty(launcher);
  const std::string second_out = test::read_file_or_empty(dir.path() / "second.out");
  EXPECT_EQ(second_status, 0) << second_out;
  EXPECT_EQ(second_out.find("single instance unavailable"), std::string::npos) << second_out;

  bool healthy = false;
  for (int i = 0; i < 2400 && !healthy; ++i) {
    healthy = test::read_file_or_empty(launcher).find("inproc backend healthy") != std::string::npos;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string log = test::read_file_or_empty(launcher);
  EXPECT_TRUE(healthy) << test::read_file_or_empty(out) << log;
  for (const std::string_view line : {"startup stage: python sidecar", "starting inproc backend"}) {
    size_t count = 0;
    for (size_t p = 0; (p = log.find(line, p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << log;
  }
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_launch_exit_or_kill(first, std::chrono::seconds(120)), 0) << test::read_file_or_empty(out);
}

// A running instance that takes no launch (its socket is held and nothing
// answers): a second launch ends with status 1 and its reason, and starts
// nothing, not even its data folder.
TEST(DesktopLaunch, ALaunchTheRunningInstanceDoesNotConfirmEndsWithoutStarting) {
  const test::XServer& x = x_server();
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  test::TempDir dir;
  const std::vector<std::string> env = desktop_env(dir.path());
  const fs::path sock = dir.path() / "run" / single_instance_socket_name("com.orvanta.app");
  UniqueFd held{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held.get(), 4), 0);
  const fs::path out = dir.path() / "out";
  const pid_t pid = spawn_desktop(env, out);
  ASSERT_GT(pid, 0);
  const int status = wait_launch_exit_or_kill(pid, std::chrono::seconds(30));
  const std::string text = test::read_file_or_empty(out);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("did not confirm"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(DesktopLaunch, SecondLaunchHandsOverAndSigtermStopsTheSidecar) {
  const test::XServer& x = x_server();
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  test::TempDir dir;
  std::vector<std::string> env = desktop_env(dir.path());
  for (std::string& e : marking_sidecar_env(dir.path(), false)) env.push_back(std::move(e));
  const fs::path out = dir.path() / "first.out";
  const pid_t first = spawn_desktop(env, out);
  const fs::path launcher = dir.path() / "data" / "runtime" / "launcher.log";
  bool healthy = false;
  for (int i = 0; i < 2400 && !healthy; ++i) {
    healthy = test::read_file_or_empty(launcher).find("inproc backend healthy") != std::string::npos;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(healthy) << test::read_file_or_empty(out) << test::read_file_or_empty(launcher);
  const std::string ports = test::read_file_or_empty(dir.path() / "data" / "local_ports.json");
  const size_t at = ports.find("\"python_fallback\": ");
  ASSERT_NE(at, std::string::npos);
  const uint16_t sidecar = static_cast<uint16_t>(std::stoi(ports.substr(at + 19)));

  const pid_t second = spawn_desktop(env, dir.path() / "second.out");
  EXPECT_EQ(wait_launch_exit(second, std::chrono::seconds(120)), 0) << test::read_file_or_empty(dir.path() / "second.out");
  EXPECT_EQ(wait_launch_exit(first, std::chrono::seconds(0)), -1) << "the first instance keeps running";
  // The hand-over comes before the toolkit is loaded: a launch that could
  // open no display of its own hands over all the same.
  std::vector<std::string> without_display = env;
  without_display.insert(without_display.begin(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  const pid_t third = spawn_desktop(without_display, dir.path() / "third.out");
  EXPECT_EQ(wait_launch_exit(third, std::chrono::seconds(120)), 0) << test::read_file_or_empty(dir.path() / "third.out");
  EXPECT_EQ(wait_launch_exit(first, std::chrono::seconds(0)), -1) << "the first instance keeps running";
  const std::string log = test::read_file_or_empty(launcher);
  size_t starts = 0;
  for (size_t p = 0; (p = log.find("python server process started attempt=1", p)) != std::string::npos; ++p) ++starts;
  EXPECT_EQ(starts, 1u) << "the second launch started nothing";

  const std::vector<pid_t> started = sidecar_marks(dir.path(), "started");
  ASSERT_EQ(started.size(), 1u) << test::read_file_or_empty(launcher);
  EXPECT_TRUE(process_running(started[0])) << "the sidecar runs until the stop";

  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_launch_exit(first, std::chrono::seconds(120)), 0) << test::read_file_or_empty(out);
  EXPECT_NE(test::read_file_or_empty(launcher).find("stopping owned python server process"), std::string::npos);
  EXPECT_TRUE(TcpListener::bind_loopback(sidecar).has_value()) << "the sidecar's port is free again";
  EXPECT_TRUE(test::wait_process_ended(started[0]));
  EXPECT_TRUE(sidecar_marks(dir.path(), "ended").empty()) << "the sidecar ended on its own, not by the stop";
}

}  // namespace
}  // namespace orv
