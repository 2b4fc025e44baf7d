/*
 * Hands out the time limits and clock in force by reference, so the state or limits they come from
 * must outlive their use.
 */
#include "backend/market_transport/transport_limits.hpp"

#include "backend/core/state.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

const TransportTimeLimits& transport_limits(const AppState& state) {
  static const TransportTimeLimits defaults;
  return state.transport_limits ? *state.transport_limits : defaults;
}

TaskClock& transport_clock(const TransportTimeLimits& limits) {
  return limits.clock ? *limits.clock : system_task_clock();
}

}  // namespace orv::market_transport
