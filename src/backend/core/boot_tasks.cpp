#include "backend/core/boot_tasks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "platform/loopback_client.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace orv {
namespace {

std::atomic<bool>& tdx_task_started() {
  static std::atomic<bool> started{false};
  return started;
}

// The last snapshot start in Unix seconds plus one; 0 means none yet (so that
// a start recorded while the clock reads before 1970 still throttles).
std::atomic<uint64_t>& last_snapshot_start() {
  static std::atomic<uint64_t> last{0};
  return last;
}

// Starts `task` detached on the calling coroutine's executor.
Task<void> spawn_here(Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(task), asio::detached);
}

void request_market_package_refresh(const AppStateHandle& state, const BootTaskHooks& hooks,
                                    const asio::any_io_executor& executor);

// Owned by a refresh task for its whole life, from the moment its requester
// won the running flag for it. Released armed (the task dropped before its
// end, say when the runtime stops), it clears the running flag and, when the
// task had begun and a run is wanted, requests one; a task dropped before it
// began only clears the flag, so a stopping runtime ends the chain. Disarmed
// at the task's normal end, it does nothing.
class MarketPackageRefreshGuard {
 public:
  MarketPackageRefreshGuard(AppStateHandle state, BootTaskHooks hooks, asio::any_io_executor executor)
      : state_(std::move(state)), hooks_(std::move(hooks)), executor_(std::move(executor)) {}
  MarketPackageRefreshGuard(MarketPackageRefreshGuard&& other) noexcept
      : state_(std::move(other.state_)),
        hooks_(std::move(other.hooks_)),
        executor_(std::move(other.executor_)),
        armed_(std::exchange(other.armed_, false)),
        begun_(other.begun_) {}
  MarketPackageRefreshGuard(const MarketPackageRefreshGuard&) = delete;
  MarketPackageRefreshGuard& operator=(const MarketPackageRefreshGuard&) = delete;
  MarketPackageRefreshGuard& operator=(MarketPackageRefreshGuard&&) = delete;
  ~MarketPackageRefreshGuard() {
    if (!armed_) return;
    auto& flags = market_package_refresh_flags();
    flags.running.store(false);
    if (begun_ && flags.wanted.load()) request_market_package_refresh(state_, hooks_, executor_);
  }

  void begin() { begun_ = true; }
  void disarm() { armed_ = false; }
  const AppStateHandle& state() const { return state_; }
  const BootTaskHooks& hooks() const { return hooks_; }

 private:
  AppStateHandle state_;
  BootTaskHooks hooks_;
  asio::any_io_executor executor_;
  bool armed_ = true;
  bool begun_ = false;
};

// One market package refresh, then again while someone wanted one meanwhile.
// The running flag is cleared before the wanted flag is taken, so a request
// that arrives as a run ends either sees no task (and starts one) or is seen
// here; it is never lost.
Task<void> run_refresh(MarketPackageRefreshGuard guard) {
  guard.begin();
  auto& flags = market_package_refresh_flags();
  for (;;) {
    flags.wanted.store(false);
    if (guard.hooks().market_package_refresh_task) co_await guard.hooks().market_package_refresh_task(guard.state());
    flags.running.store(false);
    if (!flags.wanted.exchange(false)) break;
    bool expected = false;
    if (!flags.running.compare_exchange_strong(expected, true)) break;
  }
  guard.disarm();
}

// Marks a run wanted and starts a refresh task on `executor` unless one exists.
void request_market_package_refresh(const AppStateHandle& state, const BootTaskHooks& hooks,
                                    const asio::any_io_executor& executor) {
  auto& flags = market_package_refresh_flags();
  flags.wanted.store(true);
  bool expected = false;
  if (!flags.running.compare_exchange_strong(expected, true)) return;
  asio::co_spawn(executor, run_refresh(MarketPackageRefreshGuard(state, hooks, executor)), asio::detached);
}

Task<void> blocking_get(AppStateHandle state, std::string url) {
  auto client = shared_http_client(*state->transport_client);
  co_await run_outbound([&] { (void)net::get_and_drop(*client, url, std::chrono::seconds(5)); });
}

}  // namespace

MarketPackageRefreshFlags& market_package_refresh_flags() {
  static MarketPackageRefreshFlags flags;
  return flags;
}

Task<void> start_market_package_refresh(AppStateHandle state, const BootTaskHooks& hooks, TaskClock& clock) {
  auto& flags = market_package_refresh_flags();
  request_market_package_refresh(state, hooks, co_await asio::this_coro::executor);
  if (!flags.scheduler_started.exchange(true))
    co_await spawn_here(market_package_refresh_scheduler(state, hooks, clock));
}

Task<void> market_package_refresh_scheduler(AppStateHandle state, BootTaskHooks hooks, TaskClock& clock) {
  for (;;) {
    co_await clock.sleep_for(std::chrono::seconds(3600));
    request_market_package_refresh(state, hooks, co_await asio::this_coro::executor);
  }
}

Task<void> futures_authority_upkeep_task(AppStateHandle state, BootTaskHooks hooks, TaskClock& clock) {
  if (hooks.bootstrap_futures_authority) co_await hooks.bootstrap_futures_authority(state);
  IntervalTicker ticker(clock, std::chrono::seconds(900));
  co_await ticker.tick();  // the first tick is due at once
  for (;;) {
    co_await ticker.tick();
    if (hooks.bootstrap_futures_authority) co_await hooks.bootstrap_futures_authority(state);
  }
}

Task<void> history_cdn_warmup_task(AppStateHandle state, BootTaskHooks hooks) {
  std::string base = state->endpoints.data_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto cdn = [&]() -> Task<void> {
    if (hooks.history_cdn_warmup) co_await hooks.history_cdn_warmup(state);
  };
  co_await (blocking_get(state, base + "/health") && cdn());
}

bool claim_snapshot_start(uint64_t now_secs) {
  auto& last = last_snapshot_start();
  uint64_t seen = last.load();
  for (;;) {
    if (seen != 0) {
      uint64_t started = seen - 1;
      if ((now_secs < started ? 0 : now_secs - started) < 60) return false;
    }
    if (last.compare_exchange_weak(seen, now_secs + 1)) return true;
  }
}

void startup_snapshot_warmup(AppStateHandle state, TaskClock& clock) {
  if (claim_snapshot_start(clock.wall_secs())) spawn_snapshot_start(std::move(state), "startup");
}

void spawn_snapshot_start(AppStateHandle state, std::string reason) {
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) return;
  // The reason stays with the task: the sidecar gets a bare POST (no body, no
  // query, no extra header) and cannot tell the callers apart.
  rt->spawn([](AppStateHandle state, std::string /*reason*/) -> Task<void> {
    if (!state->loopback_client) co_return;
    net::LoopbackRequest req;
    req.method = "POST";
    req.port = state->runtime.python_fallback_port;
    req.target = "/market/snapshot/start";
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    req.head_deadline = req.deadline;
    req.max_body_bytes = kSmallReplyCap;
    (void)co_await state->loopback_client->send(std::move(req));  // outcome dropped, never retried
  }(std::move(state), std::move(reason)));
}

Task<void> start_boot_tasks(AppStateHandle state, const BootTaskHooks& hooks, TaskClock& clock) {
  if (!tdx_task_started().exchange(true) && hooks.tdx_universe_refresh_task)
    co_await spawn_here(hooks.tdx_universe_refresh_task(state));
  co_await start_market_package_refresh(state, hooks, clock);
  co_await spawn_here(history_cdn_warmup_task(state, hooks));
  if (hooks.has_futures_keyring && hooks.has_futures_keyring(*state))
    co_await spawn_here(futures_authority_upkeep_task(state, hooks, clock));
  startup_snapshot_warmup(state, clock);
}

namespace testing {
void reset_boot_task_flags() {
  tdx_task_started().store(false);
  last_snapshot_start().store(0);
  auto& f = market_package_refresh_flags();
  f.wanted.store(false);
  f.running.store(false);
  f.scheduler_started.store(false);
}
}  // namespace testing

}  // namespace orv
