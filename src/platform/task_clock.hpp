// Time for background tasks: the real clock, or a manual one that tests move
// forward by hand, so that hourly and 15-minute schedules are tested without
// waiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orv {

class TaskClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TaskClock() = default;
  // Monotonic now.
  virtual time_point now() const = 0;
  // Wall-clock seconds since the Unix epoch, 0 when the clock reads earlier.
  virtual uint64_t wall_secs() const = 0;
  // Suspends the calling coroutine until `t` (at once when `t` has passed).
  virtual boost::asio::awaitable<void> sleep_until(time_point t) = 0;

  boost::asio::awaitable<void> sleep_for(duration d);
};

// The process's real clock.
TaskClock& system_task_clock();

// A clock that stands still until advance() moves it; sleepers whose time has
// come are woken on their own executors. Safe to advance from another thread.
class ManualTaskClock final : public TaskClock {
 public:
  explicit ManualTaskClock(uint64_t wall_secs = 1'700'000'000);
  time_point now() const override;
  uint64_t wall_secs() const override;
  boost::asio::awaitable<void> sleep_until(time_point t) override;

  void advance(duration d);
  void set_wall_secs(uint64_t secs);
  // Number of coroutines sleeping on this clock right now.
  size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  time_point now_;
  uint64_t wall_;
  time_point wall_base_;  // monotonic instant at which wall_ was set
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// A periodic schedule whose first tick is due at once. When a tick is taken
// late, the missed ticks follow at once, one per tick() call, until the
// schedule has caught up (ticks stay on the grid start + k * period).
class IntervalTicker {
 public:
  IntervalTicker(TaskClock& clock, TaskClock::duration period);
  boost::asio::awaitable<void> tick();

 private:
  TaskClock& clock_;
  TaskClock::duration period_;
  TaskClock::time_point next_;
};

}  // namespace orv
