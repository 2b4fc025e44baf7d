// The monotonic clock in milliseconds and a blocking pause, for the start-up's
// and the watchdog's polling loops (they run on their own threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace orv {

// Milliseconds of the steady clock since its epoch.
inline uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Blocks the calling thread for `ms` milliseconds.
inline void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace orv
