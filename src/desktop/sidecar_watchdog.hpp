// Keeps the owned Python sidecar alive and ends it: a watchdog thread checks
// that the child still runs and still answers its identity request, and after
// three failed checks in a row replaces it on the same port; the exit path
// stops it once. With no owned child a sweep ends this program's own stale
// sidecars on the port (found through /proc) and leaves foreign listeners alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sidecar_launch.hpp"
#include "platform/tcp_listeners.hpp"

namespace orv {

// Shared by the start-up, the watchdog thread and the exit path. The mutex
// guards only the slot; probes, launches, stops and sweeps run without it.
struct PythonServerOwner {
  std::filesystem::path front_end;
  std::mutex mutex;
  std::optional<SidecarProcess> slot;
  uint16_t port = 0;  // the port of the first launch; respawns use it
  std::atomic<bool> shutdown{false};
};

// Intervals of the watchdog; the defaults are the production values.
struct WatchdogTiming {
  uint64_t first_sleep_ms = 10'000;
  uint64_t check_interval_ms = 5'000;
  SidecarLaunchTiming launch;
};

// Runs until the owner's shutdown flag is seen: one check every interval,
// a respawn (stop, then sidecar_launch on the owner's port without fallback)
// after three failed checks in a row.
void sidecar_watchdog(std::shared_ptr<PythonServerOwner> owner, WatchdogTiming timing = {});

// True when the owner holds a child and the identity probe confirms it.
bool sidecar_identity_current(PythonServerOwner& owner);

// Sets the shutdown flag; only the first call goes on: it stops the owned
// child, or sweeps the port when none is owned.
void owned_python_server_stop(PythonServerOwner& owner);

// Logs "stopping <reason>", then sidecar_kill_and_reap: SIGKILL unless the
// exit is known, and a wait of at most kSidecarReapLimitMs for it.
void stop_python_process(SidecarChild& child, std::string_view reason);

// Ends the listeners on `port` whose command line names pytdx_sidecar.py or
// serve.py and whose command line or working folder names one of the
// candidate front-end folders: SIGTERM, then SIGKILL when still listening
// after `grace_ms`. Every other listener is logged as skipped.
void stale_python_server_sweep(const std::filesystem::path& front_end, uint16_t port,
                               uint64_t grace_ms = 1'000);

}  // namespace orv
