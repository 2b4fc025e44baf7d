// Forward adjustment of A-share bars: every price of a bar before an ex-right
// event maps to (price - adjustment) / ratio, event by event in time order; bars
// after the last event stay as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "ashare_period/ashare_period.hpp"

namespace cme {

struct AshareQfqEvent {
  std::int64_t ex_ts = 0;  // ex-right time, Unix seconds
  double ratio = 1;        // divisor of the event
  double adjustment = 0;   // amount taken off a price before the division
};

// Adjusts the four prices of each bar in place by the events later than its time.
// Events whose ratio is not finite and above zero are dropped. Times, volume,
// amount and the order of the bars never change. Never fails.
void forward_adjust_ashare_bars(std::vector<AsharePeriodBar>& bars, const std::vector<AshareQfqEvent>& events);

}  // namespace cme
