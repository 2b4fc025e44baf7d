/*
 * Runs fallback_qos_wait on a real runtime against a fresh pair of semaphores for each test. A
 * decision holds its permits for as long as it exists, so the tests use up the semaphores by
 * keeping decisions in a vector and free them by dropping decisions.
 */
#include "backend/core/qos.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

class QosTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*AsyncRuntime::create(2, 2)); }

  // Runs one admission to its end on the runtime.
  QosDecision admit(FallbackQosClass c, QosLimits limits = {}) {
    QosDecision out = QosShed{};
    auto r = runtime_->block_on([&]() -> Task<Result<void>> {
      out = co_await fallback_qos_wait(background_, forward_, c, limits);
      co_return Result<void>{};
    }());
    EXPECT_TRUE(r.has_value());
    return out;
  }
  static bool admitted(const QosDecision& d) { return std::holds_alternative<QosAdmission>(d); }
  static uint64_t waited(const QosDecision& d) {
    return admitted(d) ? std::get<QosAdmission>(d).waited_ms : std::get<QosShed>(d).waited_ms;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  AsyncSemaphore background_{3};
  AsyncSemaphore forward_{4};
};

TEST_F(QosTest, ClassesTakeTheirPermits) {
  struct Case {
    FallbackQosClass c;
    size_t background_left, forward_left;
  } cases[] = {{0, 3, 4}, {1, 3, 3}, {2, 2, 3}, {3, 2, 3}, {4, 2, 3}};
  for (const auto& tc : cases) {
    auto d = admit(tc.c);
    ASSERT_TRUE(admitted(d)) << int(tc.c);
    EXPECT_EQ(background_.available(), tc.background_left) << int(tc.c);
    EXPECT_EQ(forward_.available(), tc.forward_left) << int(tc.c);
    d = QosShed{};  // dropping the admission gives the permits back
    EXPECT_EQ(background_.available(), 3u);
    EXPECT_EQ(forward_.available(), 4u);
  }
  EXPECT_EQ(qos_class_label(0), "");
  EXPECT_EQ(qos_class_label(1), "main_visible");
  EXPECT_EQ(qos_class_label(4), "background");
}

TEST_F(QosTest, BackgroundClassesLeaveOneForwardPermitForThePage) {
  std::vector<QosDecision> held;
  // Takes all three background permits and three of the four forward permits. The next background
  // request waits in vain, while the page request gets the last forward permit.
  for (int i = 0; i < 3; ++i) held.push_back(admit(2));
  ASSERT_TRUE(std::all_of(held.begin(), held.end(), admitted));
  auto shed = admit(2);
  ASSERT_FALSE(admitted(shed));
  // One below the 120 ms limit, as a margin for waits counted in whole milliseconds.
  EXPECT_GE(waited(shed), 119u);
  auto page = admit(1);
  EXPECT_TRUE(admitted(page));
  // Class 0 never waits, whatever is held.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(admitted(admit(0)));
}

TEST_F(QosTest, ShedOnTheForwardStageReturnsTheBackgroundPermit) {
  std::vector<QosDecision> held;
  // Class 1 uses up the forward permits and leaves background untouched, so the class 3 request
  // below passes the first stage and is shed at the second.
  for (int i = 0; i < 4; ++i) held.push_back(admit(1));
  QosLimits short_limits{.main_visible = 30ms, .background = 30ms, .market = 30ms};
  auto market = admit(3, short_limits);
  ASSERT_FALSE(admitted(market));
  EXPECT_EQ(background_.available(), 3u);
  auto page = admit(1, short_limits);
  EXPECT_FALSE(admitted(page));
  EXPECT_GE(waited(page), 29u);
}

TEST_F(QosTest, WaitingPageRequestIsAdmittedWhenAPermitReturns) {
  std::vector<QosDecision> held;
  for (int i = 0; i < 4; ++i) held.push_back(admit(1));
  std::atomic<bool> done{false};
  QosDecision late = QosShed{};
  // The coroutine's closure must outlive the coroutine.
  auto waiter = [&]() -> Task<void> {
    late = co_await fallback_qos_wait(background_, forward_, 1);
    // Set after late is assigned, so the test thread may read late once it has seen done.
    done = true;
  };
  runtime_->spawn(waiter());
  while (forward_.waiting() == 0) std::this_thread::sleep_for(1ms);
  // The permit returns once the waiter is queued, so the admission proves a wake-up and not a
  // permit that was free from the start.
  held.pop_back();
  while (!done) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(admitted(late));
}

}  // namespace
}  // namespace orv
