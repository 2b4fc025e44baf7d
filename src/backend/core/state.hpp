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
// (overseas_route_cache) hold only the lock so far.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/core/config.hpp"
#include "backend/core/runtime_env.hpp"
#include "platform/guarded_mutex.hpp"
#include "platform/versioned_mutex.hpp"

namespace orv::history {
struct ServerPackageContext;  // history server packages: manifest cache, download flights
}

namespace orv::net {
class LoopbackClient;  // sidecar and own-route exchanges on the runtime's sockets
}

namespace orv::market_transport {
struct HistoryTicketCache;       // overseas history ticket slot (market_transport/stream_ticket_cache.hpp)
struct RelayAuthorizationTable;  // relay authorizations by service and reservation (same header)
struct TransportTimeLimits;      // overseas transport limits and clock (market_transport/transport_limits.hpp)
}

namespace orv::remote {
class AuthorityCache;  // signed futures authority, on disk and in memory (remote_history/authority_cache.hpp)
}

namespace orv {

class HttpClientHolder;       // outbound HTTP client holder
class PageFileCache;          // small page files by path and file identity (backend/core/page_file_cache.hpp)
class AsyncSemaphore;         // fair counting semaphore of the async runtime
class AsyncMutex;             // lock of the async runtime
class SecretStore;            // desktop key-chain (platform/secret_store.hpp)
class TaskClock;              // monotonic and wall time, real or manual
struct HistoryRouteClock;     // time sources of GET /history (history/history_gateway.hpp)
struct StoreClock;            // "now" of the user data stores (user_data/user_state_store.hpp)
struct IndicatorRouteOptions; // limits and clock of the indicator routes (indicators/indicator_options.hpp)

// The futures market lease and its expiry (Unix seconds), with the authority
// generation and manifest it was granted for. The lease is never logged.
struct MarketLease {
  std::string lease;
  uint64_t expires_at = 0;
  std::string generation;
  std::string manifest_sha256;
};

// The signed-in user's session (backend/account/account_session.hpp). Nobody
// is signed in while `account_id` is empty; no access token while
// `access_token` is empty.
struct AccountSession {
  std::string access_token;  // never logged
  std::string account_id;
  uint64_t access_expires_at = 0;  // Unix seconds
  bool device_recovery_required = false;
  // Raised (saturating) whenever the account id or the recovery flag changes.
  uint64_t generation = 0;
  // The service said the account signed in elsewhere; cleared by every store.
  bool signed_in_elsewhere = false;
};

// The last failed token refresh, shared with callers that waited for it.
struct RefreshFailureRecord {
  std::optional<std::string> fingerprint;  // SHA-256 hex of the refresh token used; none: no record
  std::string failure;                     // the error code that refresh returned
  uint64_t generation = 0;                 // refresh generation set by this failure
  bool outcome_unknown = false;            // the service may have taken the refresh
};

// Gate of cloud-sync pushes, kept in step with the account session
// (backend/cloud_sync/sync_gate.hpp). Never persisted.
struct SyncGate {
  std::string account_id;          // the account the flags refer to
  uint64_t delete_generation = 0;  // deletions and identity changes; saturates
  bool reconciled = false;         // the page reconciled this account's data
  bool delete_pending = false;     // a sync-data deletion is running
};

struct AppState {
  RuntimeEnv runtime;
  EndpointsFile endpoints;
  std::shared_ptr<HttpClientHolder> backend_client;
  std::shared_ptr<HttpClientHolder> transport_client;
  std::shared_ptr<remote::AuthorityCache> futures_authority_cache;
  // Loopback exchanges (the sidecar, the service's own routes); curl stays for
  // everything that leaves the machine.
  std::shared_ptr<net::LoopbackClient> loopback_client;
  std::shared_ptr<PageFileCache> page_files;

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
  // The overseas history ticket slot and the relay authorizations that the
  // page's stream-ticket route stores; each behind its own async lock.
  std::shared_ptr<market_transport::HistoryTicketCache> history_ticket_cache;
  std::shared_ptr<market_transport::RelayAuthorizationTable> relay_authorization_table;
  // Time limits and clock of the overseas transport; null: the defaults. Set
  // before the router is built.
  std::shared_ptr<const market_transport::TransportTimeLimits> transport_limits;
  std::shared_ptr<AsyncMutex> overseas_route_cache;

  std::atomic<uint64_t> static_hits{0};
  std::atomic<uint64_t> proxy_hits{0};
  std::atomic<uint64_t> client_log_hits{0};
  // Ordered by path: no hashing of outside text.
  GuardedMutex<std::map<std::string, uint64_t>> proxy_paths;

  // Account session (backend/account/): the session; the suspension reason;
  // the refresh lock, held by one refresh across its exchanges; the refresh
  // generation; the last refresh failure; the session-write lock, held by
  // whoever writes the key-chain refresh token and then the session, so the
  // two always belong to one account (taken after the refresh lock). Session
  // and reason carry version stamps: the fresh-token path keeps a per-thread
  // copy of them and reads it without locking while both stamps stand.
  VersionedGuardedMutex<AccountSession> account_session;
  VersionedGuardedMutex<std::optional<std::string>> account_refresh_state;
  std::shared_ptr<AsyncMutex> account_refresh_lock;
  std::atomic<uint64_t> account_refresh_generation{0};
  GuardedMutex<RefreshFailureRecord> account_refresh_result;
  std::shared_ptr<AsyncMutex> account_session_write_lock;
  // The key-chain of the refresh token; the system's unless a test set one.
  std::shared_ptr<SecretStore> secret_store;
  // Wall time and back-off sleeps of the account session; null: the real clock.
  std::shared_ptr<TaskClock> account_clock;
  // Deadlines of the remote history routes; null: the real clock.
  std::shared_ptr<TaskClock> remote_history_clock;

  std::shared_ptr<AsyncMutex> sync_write_lock;
  GuardedMutex<SyncGate> sync_gate;

  // Time sources of GET /history; null: the real clocks. Set before the router
  // is built (tests inject their clocks here).
  std::shared_ptr<const HistoryRouteClock> history_route_clock;
  // "Now" of the user data stores (stamps, ids, temporary names); null: the
  // wall clock. Set before the router is built.
  std::shared_ptr<const StoreClock> store_clock;
  // Time limits and clock of the indicator, intraday and Pine routes; null:
  // the defaults. Set before the router is built.
  std::shared_ptr<const IndicatorRouteOptions> indicator_route_options;

  // Wall clock of the market disk data (file ages, snapshot freshness); null:
  // the system clock. Set before the router is built (tests inject theirs).
  std::function<std::chrono::system_clock::time_point()> market_data_clock;

  // Wall seconds and sleeps of the market routes (the snapshot demand gate,
  // the stale-snapshot wait of GET /quotes); null: the real clock. Set before
  // the router is built.
  std::shared_ptr<TaskClock> market_task_clock;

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
  std::shared_ptr<remote::AuthorityCache> futures_authority_cache;
  std::shared_ptr<SecretStore> secret_store;  // null: the system key-chain
};

// Takes the boot's parts; returns the shared record with every other slot in its
// initial state (counters 0, maps empty, account signed out, sync gate closed).
AppStateHandle make_app_state(AppStateInputs inputs);

}  // namespace orv
