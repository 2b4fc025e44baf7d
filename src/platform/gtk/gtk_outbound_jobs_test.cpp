// The shell's outbound workers: their jobs run while the worker pool is busy,
// and the shell's end sets their stop flag, drops the queued ones and waits
// for the running ones only so long.
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/gtk/gtk_test_display.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace orv::shell {
namespace {

using namespace std::chrono_literals;

// Polls `done` for a few seconds at most; the answer says whether it held.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(GtkOutboundJobs, RunBesideBusyWorkersAndTheEndStopsThemWithoutWaitingOnThem) {
  REQUIRE_DISPLAY();
  auto shell = std::make_unique<GtkWindowShell>(GtkShellOptions{"org.example.outbound", 1});
  std::promise<void> release_worker;
  std::shared_future<void> worker_released = release_worker.get_future().share();
  std::promise<void> release_stubborn;
  std::shared_future<void> stubborn_released = release_stubborn.get_future().share();
  std::atomic<int> started{0}, stubborn_done{0};
  std::atomic<bool> heeded_stop{false}, queued_ran{false};

  // The one worker is busy; the outbound jobs start regardless, all at once.
  shell->spawn([worker_released] { worker_released.wait(); });
  shell->spawn_outbound([&](const std::atomic<bool>& stop) {
    ++started;
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    heeded_stop = true;
  });
  // Jobs that do not look at their flag and hold on past the end's wait.
  for (unsigned i = 1; i < kOutboundWorkers; ++i) {
    shell->spawn_outbound([&, stubborn_released](const std::atomic<bool>&) {
      ++started;
      stubborn_released.wait();
      ++stubborn_done;
    });
  }
  EXPECT_TRUE(eventually([&] { return started.load() == static_cast<int>(kOutboundWorkers); }));
  // No outbound worker is free: this one waits its turn, and the end drops it.
  shell->spawn_outbound([&](const std::atomic<bool>&) { queued_ran = true; });
  release_worker.set_value();

  shell.reset();  // returns although jobs run on: a hang here is the fault
  EXPECT_TRUE(heeded_stop.load()) << "the end sets the jobs' stop flag";
  EXPECT_EQ(stubborn_done.load(), 0);

  release_stubborn.set_value();
  EXPECT_TRUE(eventually([&] { return stubborn_done.load() == static_cast<int>(kOutboundWorkers) - 1; }));
  std::this_thread::sleep_for(50ms);  // a dropped job has nothing to wait for; give a wrong one its chance
  EXPECT_FALSE(queued_ran.load()) << "a job still queued at the end is dropped";
}

}  // namespace
}  // namespace orv::shell
