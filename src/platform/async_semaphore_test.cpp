#include "platform/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "platform/async_channel.hpp"
#include "platform/async_mutex.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Waits (briefly yielding) until `pred` holds; a guard, not a measurement.
Task<bool> until(std::function<bool()> pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) co_return true;
    co_await sleep_for_ms(1);
  }
  co_return false;
}

class AsyncSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = AsyncRuntime::create(1, 1);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
  }
  Result<void> run(Task<Result<void>> t) { return rt_->block_on(std::move(t)); }
  std::unique_ptr<AsyncRuntime> rt_;
};

TEST_F(AsyncSyncTest, WaitersAreServedInArrivalOrderAndTimedOutOnesLoseNothing) {
  auto r = run([](AsyncRuntime& rt) -> Task<Result<void>> {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    if (!held) co_return fail("x", "first permit not free");
    std::vector<int> order;
    std::atomic<int> finished = 0;
    // Waiter 1 gives up early; 0, 2 and 3 wait without limit.
    for (int i = 0; i < 4; ++i) {
      std::chrono::nanoseconds limit = i == 1 ? std::chrono::nanoseconds(100ms) : std::chrono::nanoseconds::max();
      rt.spawn([](AsyncSemaphore& s, std::vector<int>& ord, std::atomic<int>& fin, int id,
                  std::chrono::nanoseconds lim) -> Task<void> {
        std::optional<SemaphorePermit> p;
        if (lim == std::chrono::nanoseconds::max()) {
          p = co_await s.acquire();
        } else {
          p = co_await s.acquire(lim);
        }
        if (p) ord.push_back(id);
        else ord.push_back(-id);
        co_await sleep_for_ms(1);
        ++fin;
      }(sem, order, finished, i, limit));
      std::size_t want = static_cast<std::size_t>(i + 1);
      {
      bool ok_ = co_await until([&] { return sem.waiting() == want; });
      if (!ok_) co_return fail("x", "waiter not queued");
    }
    }
    {
      bool ok_ = co_await until([&] { return sem.waiting() == 3; });
      if (!ok_) co_return fail("x", "timeout not taken");
    }
    held->release();
    {
      bool ok_ = co_await until([&] { return finished == 4; });
      if (!ok_) co_return fail("x", "waiters stuck");
    }
    if (order != std::vector<int>{-1, 0, 2, 3}) co_return fail("x", "wrong order");
    if (sem.available() != 1) co_return fail("x", "permit lost");
    co_return Result<void>{};
  }(*rt_));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(AsyncSyncTest, LimitsAndClosing) {
  auto r = run([](AsyncRuntime& rt) -> Task<Result<void>> {
    AsyncSemaphore sem(1);
    // A zero limit takes a free permit, and refuses when none is free.
    auto first = co_await sem.acquire(0ns);
    if (!first) co_return fail("x", "zero limit refused a free permit");
    {
      auto got_ = co_await sem.acquire(0ns);
      if (got_) co_return fail("x", "zero limit waited");
    }
    {
      auto got_ = co_await sem.acquire(2ms);
      if (got_) co_return fail("x", "limit did not end the wait");
    }
    if (sem.waiting() != 0) co_return fail("x", "timed-out waiter left queued");
    // Moving a permit keeps one permit out; destroying the moved-to returns it.
    {
      SemaphorePermit moved = std::move(*first);
      if (sem.available() != 0) co_return fail("x", "move returned the permit");
    }
    if (sem.available() != 1) co_return fail("x", "permit not returned");
    // Closing wakes a waiter with nothing.
    auto again = sem.try_acquire();
    bool woke_empty = false;
    rt.spawn([](AsyncSemaphore& s, bool& out) -> Task<void> {
      auto p = co_await s.acquire();
      out = !p.has_value();
    }(sem, woke_empty));
    {
      bool ok_ = co_await until([&] { return sem.waiting() == 1; });
      if (!ok_) co_return fail("x", "not queued");
    }
    sem.close();
    {
      bool ok_ = co_await until([&] { return woke_empty; });
      if (!ok_) co_return fail("x", "close did not wake");
    }
    if (sem.try_acquire()) co_return fail("x", "closed semaphore gave a permit");
    co_return Result<void>{};
  }(*rt_));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(AsyncSyncTest, ChannelKeepsOrderAndDrainsAfterClose) {
  auto r = run([](AsyncRuntime& rt) -> Task<Result<void>> {
    AsyncChannel<std::string> ch;
    {
      auto got_ = co_await ch.receive(2ms);
      if (got_) co_return fail("x", "empty channel gave a value");
    }
    // A receiver already waiting gets the first value sent from another thread.
    std::string got;
    rt.spawn([](AsyncChannel<std::string>& c, std::string& out) -> Task<void> {
      auto v = co_await c.receive();
      if (v) out = *v;
    }(ch, got));
    std::thread([&] { ch.send("a"); }).join();
    {
      bool ok_ = co_await until([&] { return got == "a"; });
      if (!ok_) co_return fail("x", "waiting receiver missed");
    }
    ch.send("b");
    ch.send("c");
    ch.close();
    if (ch.send("d")) co_return fail("x", "send after close accepted");
    auto b = co_await ch.receive();
    auto c = ch.try_receive();
    auto end = co_await ch.receive();
    if (!b || *b != "b" || !c || *c != "c" || end) co_return fail("x", "wrong drain");
    co_return Result<void>{};
  }(*rt_));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST(AsyncMutexTest, HoldersNeverOverlapAcrossAwaits) {
  auto rt = AsyncRuntime::create(4, 1);
  ASSERT_TRUE(rt.has_value());
  auto r = (*rt)->block_on([](AsyncRuntime& rt) -> Task<Result<void>> {
    AsyncMutex mu;
    std::atomic<int> inside = 0, overlaps = 0, done = 0;
    for (int i = 0; i < 8; ++i) {
      rt.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& ov,
                  std::atomic<int>& d) -> Task<void> {
        auto guard = co_await m.lock();
        if (++in > 1) ++ov;
        co_await sleep_for_ms(1);
        --in;
        ++d;
      }(mu, inside, overlaps, done));
    }
    {
      bool ok_ = co_await until([&] { return done == 8; });
      if (!ok_) co_return fail("x", "lockers stuck");
    }
    if (overlaps != 0) co_return fail("x", "two holders at once");
    if (mu.locked()) co_return fail("x", "left locked");
    co_return Result<void>{};
  }(**rt));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

}  // namespace
}  // namespace orv
