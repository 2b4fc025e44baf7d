/*
 * Takes wall time from the chosen market clock to claim the demand gate, and spawns the start task
 * only when the claim succeeds.
 */
#include "backend/market/snapshot_demand.hpp"

#include <string>

#include "backend/core/boot_tasks.hpp"
#include "platform/task_clock.hpp"

namespace orv::market {

TaskClock& market_task_clock(const AppState& state) {
  return state.market_task_clock ? *state.market_task_clock : system_task_clock();
}

void request_snapshot_start(const AppStateHandle& state, std::string_view reason) {
  // The reason is copied into an owned string, as the caller's view may end before the task does.
  if (claim_snapshot_start(market_task_clock(*state).wall_secs())) spawn_snapshot_start(state, std::string(reason));
}

}  // namespace orv::market
