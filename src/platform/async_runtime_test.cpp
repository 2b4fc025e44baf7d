#include "platform/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// A blocking call the test lets go of when it chooses.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  void pass() {
    entered = true;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    returned = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(RunBlockingFor, AnswersAtTheLimitAndTheTaskRunsOnToItsEnd) {
  auto rt = AsyncRuntime::create(1, 2);
  ASSERT_TRUE(rt.has_value());
  struct Case {
    const char* name;
    bool held;  // the call blocks until the test lets it go
    bool in_time;
  } cases[] = {{"returns before the limit", false, true}, {"blocks past the limit", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    if (!c.held) gate->release();
    bool answer = !c.in_time;
    auto st = (*rt)->block_on([&]() -> Task<Result<void>> {
      answer = co_await run_blocking_for(200ms, [gate] { gate->pass(); });
      co_return Result<void>{};
    }());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(answer, c.in_time);
    // After a give-up the call is still running; let go, it ends and frees
    // what it owned.
    EXPECT_EQ(gate->returned.load(), c.in_time);
    gate->release();
    for (int i = 0; i < 500 && (!gate->returned || gate.use_count() > 1); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(gate->returned.load());
    EXPECT_EQ(gate.use_count(), 1);
  }
  (*rt)->shutdown();
}

// Outbound exchanges have a pool of their own: while every outbound thread
// hangs on a peer, file work on the blocking pool still runs.
TEST(RunOutbound, HeldExchangesLeaveTheBlockingPoolFree) {
  auto rt = AsyncRuntime::create(1, 1, 1);
  ASSERT_TRUE(rt.has_value());
  auto exchange = std::make_shared<Gate>();
  (*rt)->spawn([](std::shared_ptr<Gate> g) -> Task<void> { co_await run_outbound([g] { g->pass(); }); }(exchange));
  for (int i = 0; i < 2000 && !exchange->entered; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(exchange->entered.load());
  // The limit only ends a broken run: on a shared pool the file work would
  // wait until the exchange is let go.
  auto ran_while_held = std::make_shared<std::atomic<bool>>(false);
  bool in_time = false;
  auto st = (*rt)->block_on([&]() -> Task<Result<void>> {
    in_time = co_await run_blocking_for(5s, [ran_while_held, exchange] { *ran_while_held = !exchange->returned; });
    co_return Result<void>{};
  }());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(in_time && ran_while_held->load()) << "file work waited behind a held exchange";
  exchange->release();
  st = (*rt)->block_on([&]() -> Task<Result<void>> {
    in_time = co_await run_outbound_for(10s, [] {});
    co_return Result<void>{};
  }());
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(exchange->returned.load()) << "the one outbound thread served the held exchange first";
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orv
