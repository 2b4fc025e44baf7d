/*
 * Assembles the one shared state record at boot. Parts built earlier are moved in from the inputs,
 * and the locks, semaphores and caches are created here, so handlers find those pointers filled.
 * Slots not assigned here keep their defaults, such as the null clocks and limits, which their
 * owners may set afterwards.
 */
#include "backend/core/state.hpp"

#include <utility>

#include "backend/core/data_folder.hpp"
#include "backend/core/page_file_cache.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "platform/async_mutex.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/loopback_client.hpp"

namespace orv {

AppStateHandle make_app_state(AppStateInputs inputs) {
  auto state = std::make_shared<AppState>();
  state->runtime = std::move(inputs.runtime);
  // Reads the path from the record because inputs.runtime has already been moved from; this line
  // must stay after that move.
  data_folder::add_data_folder_root(state->runtime.app_data_dir);
  state->endpoints = std::move(inputs.endpoints);
  state->started_at = inputs.started_at;
  state->backend_client = std::move(inputs.backend_client);
  state->transport_client = std::move(inputs.transport_client);
  state->futures_authority_cache = std::move(inputs.futures_authority_cache);
  state->loopback_client = std::make_shared<net::LoopbackClient>();
  state->page_files = std::make_shared<PageFileCache>();
  state->qos_background_semaphore = std::make_shared<AsyncSemaphore>(3);
  state->qos_forward_semaphore = std::make_shared<AsyncSemaphore>(4);
  state->history_background_semaphore = std::make_shared<AsyncSemaphore>(1);
  state->history_forward_semaphore = std::make_shared<AsyncSemaphore>(2);
  // With a single permit the semaphore acts as a lock: one holder at a time.
  state->workspace_session_lock = std::make_shared<AsyncSemaphore>(1);
  state->futures_authority_bootstrap_lock = std::make_shared<AsyncMutex>();
  state->history_ticket_cache = std::make_shared<market_transport::HistoryTicketCache>();
  state->relay_authorization_table = std::make_shared<market_transport::RelayAuthorizationTable>();
  state->overseas_route_cache = std::make_shared<AsyncMutex>();
  state->account_refresh_lock = std::make_shared<AsyncMutex>();
  state->account_session_write_lock = std::make_shared<AsyncMutex>();
  // The system store is requested only when the caller supplied none, so a test with its own store
  // never reaches the desktop key-chain here.
  state->secret_store = inputs.secret_store ? std::move(inputs.secret_store) : system_secret_store();
  state->sync_write_lock = std::make_shared<AsyncMutex>();
  return state;
}

}  // namespace orv
