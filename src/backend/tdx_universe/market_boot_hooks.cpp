/*
 * Fills the two market entries of the boot hooks with plain lambdas that return the refresh tasks;
 * both hold the clock by reference and get the application state only when called.
 */
#include "backend/tdx_universe/market_boot_hooks.hpp"

#include "backend/core/state.hpp"
#include "backend/market_packages/market_package_refresh.hpp"
#include "backend/tdx_universe/tdx_universe_run.hpp"

namespace orv::market {

BootTaskHooks market_boot_task_hooks(TaskClock& clock) {
  BootTaskHooks hooks;
  hooks.market_package_refresh_task = [&clock](AppStateHandle state) -> Task<void> {
    return market_package_refresh_run(market_package_refresh_env(*state), clock);
  };
  hooks.tdx_universe_refresh_task = [&clock](AppStateHandle state) -> Task<void> {
    return tdx::tdx_universe_refresh_task(std::move(state), clock);
  };
  return hooks;
}

}  // namespace orv::market
