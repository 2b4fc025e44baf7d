// Time limits and the clock of the remote market sources, in one record that
// tests replace with shorter limits and a manual clock. The application state
// holds it (`market_transport_limits`); a state without one uses the defaults
// and the real clock.
#pragma once

#include <chrono>
#include <memory>

namespace orv {
struct AppState;
class TaskClock;
}  // namespace orv

namespace orv::market_transport {

struct MarketTransportLimits {
  // Whole-request limit of the market router's UDF history and of the overseas
  // gateway's history request.
  std::chrono::milliseconds history_request{90000};
  // The market router's descriptor plan request (and its boundary probe).
  std::chrono::milliseconds descriptor_request{20000};
  // The futures authority bootstrap's router exchange.
  std::chrono::milliseconds bootstrap_request{10000};
  // One transport probe request.
  std::chrono::milliseconds transport_probe{3000};
  // Life of a transport reservation entry that no history request uses.
  std::chrono::milliseconds reservation_life{10000};
  // Wall and monotonic time; null: the real clock.
  std::shared_ptr<TaskClock> clock;
};

// The state's record, or the defaults.
const MarketTransportLimits& market_transport_limits(const AppState& state);
// The record's clock, or the real clock.
TaskClock& market_transport_clock(const AppState& state);

}  // namespace orv::market_transport
