#include "platform/task_clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs ready handlers, then moves the clock in small steps up to `total`.
void run_for(asio::io_context& io, ManualTaskClock& clock, TaskClock::duration total,
             TaskClock::duration step = 1s) {
  io.poll();
  for (TaskClock::duration done{}; done < total; done += step) {
    clock.advance(step);
    io.restart();
    io.poll();
  }
}

TEST(TaskClock, ManualSleepWakesOnlyWhenItsTimeComes) {
  asio::io_context io;
  ManualTaskClock clock;
  int woke = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(3600s);
    ++woke;
  }, asio::detached);
  run_for(io, clock, 3599s);
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(clock.sleepers(), 1u);
  run_for(io, clock, 1s);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskClock, WallSecondsFollowTheClock) {
  ManualTaskClock clock(1000);
  clock.advance(61s);
  EXPECT_EQ(clock.wall_secs(), 1061u);
  clock.set_wall_secs(0);
  EXPECT_EQ(clock.wall_secs(), 0u);
}

TEST(TaskClock, IntervalTickerCatchesUpMissedTicks) {
  // A periodic job of 900 s whose second run takes 1000 s: the next run starts
  // as soon as it ends, then the grid continues every 900 s.
  asio::io_context io;
  ManualTaskClock clock;
  const auto start = clock.now();
  std::vector<long> runs;  // seconds after start at which each run began
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    IntervalTicker ticker(clock, 900s);
    for (int i = 0; i < 5; ++i) {
      co_await ticker.tick();
      runs.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
      if (i == 1) co_await clock.sleep_for(1000s);
    }
  }, asio::detached);
  run_for(io, clock, 4000s, 10s);
  EXPECT_EQ(runs, (std::vector<long>{0, 900, 1900, 2700, 3600}));
}

}  // namespace
}  // namespace orv
