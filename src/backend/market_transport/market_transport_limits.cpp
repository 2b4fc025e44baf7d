/*
 * Looks up the limits and clock on each call, using one shared default record or the system clock
 * where none is set; the returned references may point into the state's record.
 */
#include "backend/market_transport/market_transport_limits.hpp"

#include "backend/state.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

const MarketTransportLimits& market_transport_limits(const AppState& state) {
  static const MarketTransportLimits defaults;
  return state.market_transport_limits ? *state.market_transport_limits : defaults;
}

TaskClock& market_transport_clock(const AppState& state) {
  const MarketTransportLimits& limits = market_transport_limits(state);
  return limits.clock ? *limits.clock : system_task_clock();
}

}  // namespace orv::market_transport
