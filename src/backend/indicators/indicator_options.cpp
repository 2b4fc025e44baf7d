/*
 * Supplies the fallbacks: default options when the state has none installed, and the system clock
 * when the options carry no clock function.
 */
#include "backend/indicators/indicator_options.hpp"

#include "backend/core/state.hpp"

namespace orv {

const IndicatorRouteOptions& indicator_route_options(const AppState& state) {
  // Static, so the returned reference stays valid after the call.
  static const IndicatorRouteOptions defaults;
  return state.indicator_route_options ? *state.indicator_route_options : defaults;
}

int64_t indicator_now_secs(const IndicatorRouteOptions& options) {
  if (options.unix_now_secs) return options.unix_now_secs();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orv
