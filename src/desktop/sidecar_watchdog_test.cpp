// The watchdog replaces a sidecar killed from outside after three failed
// checks; the stop path stops the owned child once; the sweep ends our own
// stale sidecar on the port and leaves a foreign listener alone.
#include "desktop/sidecar_watchdog.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tcp_listener.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

std::string read_watchdog_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies the stand-in sidecar into a private front-end folder.
struct WatchdogFixture {
  test::TempDir dir;
  test::ScopedEnv env;
  // Built from dir, so dir has to stay declared above it.
  fs::path front_end = dir.path() / "fe" / "charting_library-master-main";
  WatchdogFixture() {
    fs::create_directories(front_end);
    fs::copy_file(test::source_dir() / "resources/charting_library-master-main/pytdx_sidecar.py",
                  front_end / "pytdx_sidecar.py");
    // log() reads below this folder, which keeps the lines of one test apart from those of
    // another.
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
  }
  std::string log() const { return read_watchdog_file(dir.path() / "data" / "runtime" / "launcher.log"); }
};

// Short polls and no retry pause keep the test quick, while 5 seconds for the handshake still
// leave room for a slow interpreter start.
SidecarLaunchTiming fast_launch() {
  SidecarLaunchTiming t;
  t.handshake_limit_ms[0] = t.handshake_limit_ms[1] = 5'000;
  t.poll_ms = 20;
  t.retry_pause_ms = 0;
  return t;
}

// Polls up to 500 times, 20 ms apart, so it gives up after about 10 seconds plus the time the
// condition takes.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SidecarWatchdog, RespawnsAKilledSidecarAfterThreeFailedChecksOnTheSamePort) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  WatchdogFixture f;
  const uint16_t port = static_cast<uint16_t>(test::free_loopback_port());
  auto first = sidecar_launch(f.front_end, port, false, fast_launch());
  ASSERT_TRUE(first) << first.error().message;
  auto owner = std::make_shared<PythonServerOwner>();
  owner->front_end = f.front_end;
  owner->port = port;
  // Read before the move below, since the pid is needed later to tell the replacement from the
  // first child.
  const pid_t first_pid = first->child.pid;
  owner->slot = std::move(*first);
  EXPECT_TRUE(sidecar_identity_current(*owner));

  // No first sleep and 10 ms between checks: three failures take some 30 ms plus the checks
  // themselves, not 25 seconds.
  WatchdogTiming timing{0, 10, fast_launch()};
  std::thread watchdog(sidecar_watchdog, owner, timing);
  ::kill(first_pid, SIGKILL);
  const bool replaced = wait_until([&] {
    // The watchdog thread changes the slot under this mutex. The slot is also empty between the
    // reap and the new launch, hence the test for a child before its pid is read.
    std::lock_guard lock(owner->mutex);
    return owner->slot && owner->slot->child.pid != first_pid;
  });
  EXPECT_TRUE(replaced) << f.log();
  EXPECT_TRUE(sidecar_identity_current(*owner));
  // The success line is already there: respawn logs it before it fills the slot, under the mutex
  // that the wait above takes.
  const std::string log = f.log();
  const size_t unhealthy = log.find("python sidecar unhealthy for 3 consecutive checks, respawning");
  ASSERT_NE(unhealthy, std::string::npos) << log;
  // The search starts at the unhealthy line, so it proves the order of the two lines too.
  EXPECT_NE(log.find("python sidecar respawn health check ok", unhealthy), std::string::npos);

  // Stopping twice stops the child once.
  owned_python_server_stop(*owner);
  owned_python_server_stop(*owner);
  watchdog.join();
  size_t stops = 0;
  // Only a stop that finds a child in the slot writes this line; a sweep logs other words. One hit
  // therefore shows that the replacement was owned and that the second call did nothing.
  for (size_t at = 0; (at = f.log().find("stopping owned python server process", at)) != std::string::npos; ++at) {
    ++stops;
  }
  EXPECT_EQ(stops, 1u);
  EXPECT_FALSE(sidecar_identity_current(*owner));
}

TEST(SidecarWatchdog, SweepStopsOurStaleSidecarAndSkipsAForeignListener) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  WatchdogFixture f;
  // Our stale sidecar: the front-end folder's script, started outside any owner.
  const int ours_port = test::free_loopback_port();
  // The script takes its port from the environment, so the variable is set anew before each spawn.
  f.env.set("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(ours_port));
  f.env.set("ORVANTA_SIDECAR_HANDSHAKE_PATH", "");
  auto ours = test::ChildProcess::spawn({"python3", (f.front_end / "pytdx_sidecar.py").string()});
  ASSERT_TRUE(test::wait_for_port(ours_port, std::chrono::seconds(30)));
  // A foreign listener: a script of the same name in another folder.
  const fs::path other = f.dir.path() / "elsewhere";
  fs::create_directories(other);
  // With the same script name the name test passes for both processes, and only the folder test
  // can tell them apart.
  fs::copy_file(f.front_end / "pytdx_sidecar.py", other / "pytdx_sidecar.py");
  const int foreign_port = test::free_loopback_port();
  f.env.set("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(foreign_port));
  auto foreign = test::ChildProcess::spawn({"python3", (other / "pytdx_sidecar.py").string()});
  ASSERT_TRUE(test::wait_for_port(foreign_port, std::chrono::seconds(30)));

  const pid_t ours_pid = ours.pid(), foreign_pid = foreign.pid();
  // The sweep acts on the pids of this lookup, so the lookup is checked by itself first.
  EXPECT_EQ(tcp_listener_pids(static_cast<uint16_t>(ours_port)), std::vector<pid_t>{ours_pid});
  stale_python_server_sweep(f.front_end, static_cast<uint16_t>(ours_port), 200);
  // The front-end folder is the same as in the call before; the foreign process must be spared for
  // its own folder, not for a different argument.
  stale_python_server_sweep(f.front_end, static_cast<uint16_t>(foreign_port), 200);
  // The sweep does not wait for the exit after its last signal, so the end of the process is
  // polled for.
  EXPECT_TRUE(wait_until([&] { return !ours.running(); }));
  EXPECT_TRUE(foreign.running());
  const std::string log = f.log();
  EXPECT_NE(log.find("stopping reused python server process pid=" + std::to_string(ours_pid)), std::string::npos) << log;
  // The skip line proves that the listener was found and judged, not merely overlooked.
  EXPECT_NE(log.find("skip tcp:" + std::to_string(foreign_port) + " listener pid=" + std::to_string(foreign_pid) +
                     ", not current project Python sidecar"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orv
