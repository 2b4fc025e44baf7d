// Time limits and clock of the remote market sources: the market router's
// UDF history, descriptor and bootstrap requests, the overseas gateway history
// request, the ticket, probe and connectivity requests, and the life of an
// idle reservation entry. One record, so that tests shrink every limit and
// move one manual clock instead of waiting.
#pragma once

#include <chrono>
#include <memory>

namespace orv {
class TaskClock;
struct AppState;
}  // namespace orv

namespace orv::market_transport {

struct TransportTimeLimits {
  std::chrono::milliseconds overseas_history{90'000};       // one gateway history request
  std::chrono::milliseconds transport_request{3'000};       // ticket, probe and connectivity requests
  std::chrono::milliseconds reservation_life{10'000};       // an idle reservation entry
  std::chrono::milliseconds market_router_history{90'000};  // the market router's UDF history
  std::chrono::milliseconds descriptor_request{20'000};     // the market router's descriptor plan
  std::chrono::milliseconds bootstrap_request{10'000};      // the futures authority bootstrap exchange
  // Monotonic and wall time of reservations, budgets, ticket and lease
  // expiry; null: the real clock.
  std::shared_ptr<TaskClock> clock;
};

// The state's limits (AppState::transport_limits), else the defaults.
const TransportTimeLimits& transport_limits(const AppState& state);
// The limits' clock, else the process's real clock.
TaskClock& transport_clock(const TransportTimeLimits& limits);

}  // namespace orv::market_transport
