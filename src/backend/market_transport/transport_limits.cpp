#include "backend/market_transport/transport_limits.hpp"

#include "platform/task_clock.hpp"

namespace orv::market_transport {
namespace {

std::shared_ptr<const TransportTimeLimits>& transport_limits_slot() {
  static std::shared_ptr<const TransportTimeLimits> slot;
  return slot;
}

}  // namespace

const TransportTimeLimits& transport_limits(const AppState& /*state*/) {
  static const TransportTimeLimits defaults;
  const auto& set = transport_limits_slot();
  return set ? *set : defaults;
}

TaskClock& transport_clock(const TransportTimeLimits& limits) {
  return limits.clock ? *limits.clock : system_task_clock();
}

namespace testing {
void set_transport_limits(std::shared_ptr<const TransportTimeLimits> limits) {
  transport_limits_slot() = std::move(limits);
}
}  // namespace testing

}  // namespace orv::market_transport
