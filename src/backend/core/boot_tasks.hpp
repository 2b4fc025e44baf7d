// Background work that the service starts while it boots: the securities
// universe refresh, the market package refresh with its hourly scheduler, a
// one-time warm-up of the data service and history CDN connections, the futures
// authority upkeep every 900 s, and the sidecar's quote snapshot start.
//
// The work itself belongs to other areas, which plug it in through
// BootTaskHooks; an empty hook is skipped. Every schedule reads the TaskClock
// it is given, so tests run hours of schedule without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/async_runtime.hpp"
#include "platform/task_clock.hpp"

namespace orv {

struct AppState;
using AppStateHandle = std::shared_ptr<AppState>;

struct BootTaskHooks {
  // The daily securities universe refresh task (runs until the runtime stops).
  std::function<Task<void>(AppStateHandle)> tdx_universe_refresh_task;
  // One market package refresh (the scheduler claims the running flag first).
  std::function<Task<void>(AppStateHandle)> market_package_refresh_task;
  // One futures authority bootstrap; its result is dropped.
  std::function<Task<void>(AppStateHandle)> bootstrap_futures_authority;
  // The history CDN warm-up request; skipped when empty.
  std::function<Task<void>(AppStateHandle)> history_cdn_warmup;
  // Whether the futures authority cache holds a keyring.
  std::function<bool(const AppState&)> has_futures_keyring;
};

// Process-wide flags of the market package refresh, shared with its owner.
struct MarketPackageRefreshFlags {
  std::atomic<bool> wanted{false};
  std::atomic<bool> running{false};
  std::atomic<bool> scheduler_started{false};
};
MarketPackageRefreshFlags& market_package_refresh_flags();

// Starts the boot-time tasks in order on the calling coroutine's executor and
// returns at once. The universe task and the hourly scheduler start once per
// process, however many boots run.
Task<void> start_boot_tasks(AppStateHandle state, const BootTaskHooks& hooks, TaskClock& clock);

// Starts one market package refresh now unless one runs (a request made while
// one runs, however many, yields one more run after it), and the hourly
// scheduler the first time in the process. A refresh task dropped before its
// end (the runtime stopping) clears the running flag.
Task<void> start_market_package_refresh(AppStateHandle state, const BootTaskHooks& hooks, TaskClock& clock);

// Every 3600 s (the first one hour after it starts): marks a refresh wanted and
// starts one unless one is running. Never returns.
Task<void> market_package_refresh_scheduler(AppStateHandle state, BootTaskHooks hooks, TaskClock& clock);

// A bootstrap at once, then one every 900 s on a fixed grid, missed ticks
// taken at once. Never returns.
Task<void> futures_authority_upkeep_task(AppStateHandle state, BootTaskHooks hooks, TaskClock& clock);

// GET <data_api>/health through the transport client (5 s), beside the CDN
// hook; the replies are read undecoded and dropped as they arrive.
Task<void> history_cdn_warmup_task(AppStateHandle state, BootTaskHooks hooks);

// Claims the shared snapshot-start throttle (at most one start per 60 s,
// shared with later snapshot requests). True when the caller may start one.
bool claim_snapshot_start(uint64_t now_secs);

// Starts the sidecar's quote snapshot worker ("startup") unless one was
// started in the last 60 s.
void startup_snapshot_warmup(AppStateHandle state, TaskClock& clock);

// Starts a task that posts /market/snapshot/start to the sidecar without any
// gate: no body, query or extra header, 3 s, outcome dropped. `reason` is not
// sent. Only the gate (claim_snapshot_start) decides when to call it.
void spawn_snapshot_start(AppStateHandle state, std::string reason);

namespace testing {
void reset_boot_task_flags();
}  // namespace testing

}  // namespace orv
