/*
 * Supervises one child process through the shared owner: the loop probes it, counts failures in a
 * row and replaces it, while the exit path raises the shutdown flag and stops it. Whoever moves
 * the child out of the slot under the mutex is the one that stops it, so two threads never stop
 * the same child. The flag is tested again under that mutex before a new child is stored, which
 * settles a launch that overlaps an exit.
 */
#include "desktop/sidecar_watchdog.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "backend/core/runtime_env.hpp"
#include "desktop/steady_ms.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

// An exited child is reaped and its slot emptied here, so a later respawn sweeps the port and
// sends no signal to a pid the kernel may have given away. After an outside kill, check 1 empties
// the slot and checks 2 and 3 fail on it.
bool check_once(PythonServerOwner& owner) {
  std::string nonce;
  pid_t pid = -1;
  {
    std::lock_guard lock(owner.mutex);
    if (!owner.slot) return false;
    if (sidecar_try_reap(owner.slot->child)) {
      owner.slot.reset();
      return false;
    }
    nonce = owner.slot->nonce;
    pid = owner.slot->child.pid;
  }
  return sidecar_identity_probe(owner.port, nonce, static_cast<uint32_t>(pid));
}

// Takes the child out of the owner's slot and stops it, or sweeps a stale
// server from the port when the slot holds none.
void stop_slot_child(PythonServerOwner& owner, std::string_view reason) {
  std::optional<SidecarProcess> child;
  {
    std::lock_guard lock(owner.mutex);
    child = std::move(owner.slot);
    // Moving from an optional leaves it engaged; without the reset the next check would take the
    // moved-from value for a child.
    owner.slot.reset();
  }
  if (child) {
    stop_python_process(child->child, reason);
  } else {
    stale_python_server_sweep(owner.front_end, owner.port);
  }
}

// A failed launch leaves the slot empty, so the next three checks fail and lead to another try.
void respawn(PythonServerOwner& owner, const WatchdogTiming& timing) {
  if (owner.shutdown.load()) return;
  stop_slot_child(owner, "unhealthy python server process");
  if (owner.shutdown.load()) return;
  auto launched = sidecar_launch(owner.front_end, owner.port, false, timing.launch);
  if (!launched) {
    (void)launcher_log_append("python sidecar respawn failed: " + launched.error().message);
    return;
  }
  std::unique_lock lock(owner.mutex);
  // An exit during the launch found the slot empty, so the new child must be stopped here. An exit
  // after this test waits for the mutex and then finds the child in the slot.
  if (owner.shutdown.load()) {
    lock.unlock();
    stop_python_process(launched->child, "python server spawned during shutdown");
    return;
  }
  (void)launcher_log_append("python sidecar respawn health check ok");
  owner.slot = std::move(*launched);
}

// The text of /proc/<pid>/cmdline with NULs as blanks; nothing when unreadable.
std::optional<std::string> proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (s.empty()) return std::nullopt;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // Blanks between the arguments allow a plain text search: "python3\0serve.py\0" becomes "python3
  // serve.py".
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// The folders that count as this program's front-end folders: the one in
// use (as given and canonical) and <data>/app/charting_library-master-main.
std::vector<fs::path> candidate_folders(const fs::path& front_end) {
  std::vector<fs::path> out{front_end.lexically_normal()};
  std::error_code ec;
  // /proc shows a working folder with its links resolved, so a linked front-end folder matches
  // only in canonical form.
  fs::path canonical = fs::canonical(front_end, ec);
  if (!ec && canonical != out.front()) out.push_back(canonical);
  out.push_back((app_data_app_dir() / "charting_library-master-main").lexically_normal());
  return out;
}

bool still_listening(uint16_t port, pid_t pid) {
  for (pid_t p : tcp_listener_pids(port)) {
    if (p == pid) return true;
  }
  return false;
}

}  // namespace

void stop_python_process(SidecarChild& child, std::string_view reason) {
  (void)launcher_log_append("stopping " + std::string(reason));
  // kill() takes 0 and negative pids as process groups or every process, and pid 1 is init.
  if (child.pid <= 1) return;
  (void)sidecar_kill_and_reap(child);
}

void stale_python_server_sweep(const fs::path& front_end, uint16_t port, uint64_t grace_ms) {
  const std::string where = "tcp:" + std::to_string(port);
  const auto candidates = candidate_folders(front_end);
  for (pid_t pid : tcp_listener_pids(port)) {
    if (pid <= 1 || pid == ::getpid()) continue;
    const std::string pid_text = std::to_string(pid);
    bool ours = false;
    if (auto cmdline = proc_cmdline(pid);
        cmdline && (cmdline->find("serve.py") != std::string::npos ||
                    cmdline->find("pytdx_sidecar.py") != std::string::npos)) {
      for (const fs::path& folder : candidates) ours = ours || cmdline->find(folder.string()) != std::string::npos;
      if (!ours) {
        std::error_code ec;
        // A script started by a relative path names no folder on its command line; the working
        // folder decides then.
        const fs::path cwd = fs::read_symlink("/proc/" + pid_text + "/cwd", ec);
        for (const fs::path& folder : candidates) ours = ours || (!ec && cwd.lexically_normal() == folder);
      }
    }
    if (!ours) {
      (void)launcher_log_append("skip " + where + " listener pid=" + pid_text +
                                ", not current project Python sidecar");
      continue;
    }
    (void)launcher_log_append("stopping reused python server process pid=" + pid_text);
    ::kill(pid, SIGTERM);
    sleep_ms(grace_ms);
    if (still_listening(port, pid)) {
      (void)launcher_log_append("reused python server pid=" + pid_text + " still listening, sending KILL");
      ::kill(pid, SIGKILL);
    }
  }
}

bool sidecar_identity_current(PythonServerOwner& owner) {
  std::string nonce;
  pid_t pid = -1;
  {
    std::lock_guard lock(owner.mutex);
    if (!owner.slot) return false;
    nonce = owner.slot->nonce;
    pid = owner.slot->child.pid;
  }
  return sidecar_identity_probe(owner.port, nonce, static_cast<uint32_t>(pid));
}

void owned_python_server_stop(PythonServerOwner& owner) {
  // A second caller returns at once, perhaps before the first has finished the stop.
  if (owner.shutdown.exchange(true)) return;
  stop_slot_child(owner, "owned python server process");
}

void sidecar_watchdog(std::shared_ptr<PythonServerOwner> owner, WatchdogTiming timing) {
  int failures = 0;
  sleep_ms(timing.first_sleep_ms);
  for (;;) {
    if (owner->shutdown.load()) return;
    sleep_ms(timing.check_interval_ms);
    if (owner->shutdown.load()) return;
    if (check_once(*owner)) {
      failures = 0;
      continue;
    }
    // With the default times, failures at about 15, 20 and 25 seconds lead to the first respawn.
    if (++failures < 3) continue;
    (void)launcher_log_append("python sidecar unhealthy for " + std::to_string(failures) +
                              " consecutive checks, respawning");
    respawn(*owner, timing);
    failures = 0;
  }
}

}  // namespace orv
