// The shared application state of the loopback service.
//
// The server boot builds one AppState, wraps it in an AppStateHandle and hands
// the handle to the router, every handler and every background task. The record
// is never replaced: after construction only the interior of its locks, atomics
// and client holders changes. Mutex slots are GuardedMutex: a holder that fails
// half-way leaves the slot unusable and its owner reports its own failure code.
//
// Slots of subsystems that are not built yet are plain members (forward-declared
// types held by shared pointer, or small placeholder records) that their owners
// fill in. The async locks that guard data of later subsystems
// (stream_ticket_cache, overseas_route_cache) hold only the lock so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/config.hpp"
#include "backend/runtime_env.hpp"
#include "platform/guarded_mutex.hpp"

namespace orv::history {
struct ServerPackageContext;  // history server packages: manifest cache, download flights
}

namespace orv {

class HttpClientHolder;       // outbound HTTP client holder
class FuturesAuthorityCache;  // signed futures authority, on disk and in memory
class AsyncSemaphore;         // fair counting semaphore of the async runtime
class AsyncMutex;             // lock of the async runtime
struct HistoryRouteClock;     // time sources of GET /history (routes/history.hpp)
struct StoreClock;            // "now" of the user data stores (user_data/user_state_store.hpp)

// The futures market lease and its expiry (Unix seconds).
struct MarketLease {
  std::string lease;
  uint64_t expires_at = 0;
};

// The signed-in user's session; signed out when `access_token` is empty.
struct AccountSession {
  std::string access_token;  // never logged
  std::string account_id;
  uint64_t expires_at = 0;
  bool signed_in_elsewhere = false;
  bool device_recovery_required = false;
  uint64_t generation = 0;
};

// Outcome of one account token refresh.
struct AccountRefreshRecord {
  uint64_t generation = 0;
  std::string outcome;
};

// Gate that freezes cloud-sync writes until the page has reconciled.
struct SyncGate {
  std::string account_id;
  uint64_t generation = 0;
  bool push_allowed = false;
  bool frozen = false;
};

struct AppState {
  RuntimeEnv runtime;
  EndpointsFile endpoints;
  std::shared_ptr<HttpClientHolder> backend_client;
  std::shared_ptr<HttpClientHolder> transport_client;
  std::shared_ptr<FuturesAuthorityCache> futures_authority_cache;

  // Admission: fallback forwarding (3, 4 permits), native A-share history (1, 2),
  // workspace chart-tab routes (1). Never closed; permit counts never change.
  // Include platform/async_semaphore.hpp to use them.
  std::shared_ptr<AsyncSemaphore> qos_background_semaphore;
  std::shared_ptr<AsyncSemaphore> qos_forward_semaphore;
  std::shared_ptr<AsyncSemaphore> history_background_semaphore;
  std::shared_ptr<AsyncSemaphore> history_forward_semaphore;
  std::shared_ptr<AsyncSemaphore> workspace_session_lock;

  uint64_t started_at = 0;  // boot time, Unix seconds

  std::shared_ptr<AsyncMutex> futures_authority_bootstrap_lock;
  GuardedMutex<std::optional<MarketLease>> futures_market_lease;
  std::shared_ptr<AsyncMutex> stream_ticket_cache;
  std::shared_ptr<AsyncMutex> overseas_route_cache;

  std::atomic<uint64_t> static_hits{0};
  std::atomic<uint64_t> proxy_hits{0};
  std::atomic<uint64_t> client_log_hits{0};
  // Ordered by path: no hashing of outside text.
  GuardedMutex<std::map<std::string, uint64_t>> proxy_paths;

  GuardedMutex<AccountSession> account_session;
  std::shared_ptr<AsyncMutex> account_refresh_lock;
  std::atomic<uint64_t> account_refresh_generation{0};
  GuardedMutex<std::optional<AccountRefreshRecord>> account_refresh_result;
  GuardedMutex<std::optional<AccountRefreshRecord>> account_refresh_state;

  std::shared_ptr<AsyncMutex> sync_write_lock;
  GuardedMutex<SyncGate> sync_gate;

  // Time sources of GET /history; null: the real clocks. Set before the router
  // is built (tests inject their clocks here).
  std::shared_ptr<const HistoryRouteClock> history_route_clock;
  // "Now" of the user data stores (stamps, ids, temporary names); null: the
  // wall clock. Set before the router is built.
  std::shared_ptr<const StoreClock> store_clock;

  // History server packages; created on first use by server_package_context()
  // (backend/history/history_server_package.hpp), unless a test installed one.
  std::once_flag server_packages_once;
  std::shared_ptr<history::ServerPackageContext> server_packages;
};

// A cheap, shared reference to the one record.
using AppStateHandle = std::shared_ptr<AppState>;

// Parts of the state that the boot builds before the record.
struct AppStateInputs {
  RuntimeEnv runtime;
  EndpointsFile endpoints;
  uint64_t started_at = 0;
  std::shared_ptr<HttpClientHolder> backend_client;
  std::shared_ptr<HttpClientHolder> transport_client;
  std::shared_ptr<FuturesAuthorityCache> futures_authority_cache;
};

// Takes the boot's parts; returns the shared record with every other slot in its
// initial state (counters 0, maps empty, account signed out, sync gate closed).
AppStateHandle make_app_state(AppStateInputs inputs);

}  // namespace orv
