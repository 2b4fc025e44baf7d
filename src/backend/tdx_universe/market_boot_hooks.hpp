// The boot-time work of the market area, as the hooks the service boot hands
// to start_boot_tasks.
#pragma once

#include "backend/core/boot_tasks.hpp"
#include "platform/task_clock.hpp"

namespace orv::market {

// Hooks with the daily TDX universe refresh task and the market package
// refresh run filled in; `clock` paces both and must outlive every task
// started from the hooks.
BootTaskHooks market_boot_task_hooks(TaskClock& clock);

}  // namespace orv::market
