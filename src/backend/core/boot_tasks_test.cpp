#include "backend/core/boot_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "support/fake_http_server.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

class BootTasksTest : public ::testing::Test {
 protected:
  BootTasksTest() : peer_([](const FakeRequest&) { return FakeReply{200, "", {}, "ok"}; }) {
    testing::reset_boot_task_flags();
    runtime_ = std::move(*AsyncRuntime::create(1, 2));  // one worker: the manual clock is touched serially
    AppStateInputs in;
    in.runtime.python_fallback_port = static_cast<uint16_t>(peer_.port());
    in.endpoints.data_api = peer_.base_url() + "///";
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    state_ = make_app_state(std::move(in));
    hooks_.market_package_refresh_task = [this](AppStateHandle) -> Task<void> {
      ++refreshes_;
      co_return;
    };
    hooks_.tdx_universe_refresh_task = [this](AppStateHandle) -> Task<void> {
      ++tdx_;
      co_return;
    };
    hooks_.bootstrap_futures_authority = [this](AppStateHandle) -> Task<void> {
      ++bootstraps_;
      co_return;
    };
    hooks_.has_futures_keyring = [](const AppState&) { return true; };
  }
  ~BootTasksTest() override {
    runtime_->shutdown();
    testing::reset_boot_task_flags();
  }

  void boot() {
    auto r = runtime_->block_on([this]() -> Task<Result<void>> {
      co_await start_boot_tasks(state_, hooks_, clock_);
      co_return Result<void>{};
    }());
    ASSERT_TRUE(r.has_value());
  }

  // Moves the manual clock forward and lets the runtime catch up.
  void advance(std::chrono::seconds total, std::chrono::seconds step = 10s) {
    for (std::chrono::seconds done{}; done < total; done += step) {
      clock_.advance(step);
      settle();
    }
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      auto r = runtime_->block_on([]() -> Task<Result<void>> { co_return Result<void>{}; }());
      (void)r;
    }
  }

  size_t requests_to(const std::string& target) const {
    size_t n = 0;
    for (auto& r : peer_.requests()) n += r.target == target;
    return n;
  }

  test::FakeHttpServer peer_;
  std::unique_ptr<AsyncRuntime> runtime_;
  AppStateHandle state_;
  BootTaskHooks hooks_;
  ManualTaskClock clock_;
  std::atomic<int> refreshes_{0}, tdx_{0}, bootstraps_{0};
};

TEST_F(BootTasksTest, SchedulesRunOnTheirClocksAndOncePerProcess) {
  boot();
  settle();
  EXPECT_EQ(tdx_.load(), 1);
  EXPECT_EQ(refreshes_.load(), 1);  // the boot's own refresh
  EXPECT_EQ(bootstraps_.load(), 1);  // the upkeep's first bootstrap
  advance(3590s);
  EXPECT_EQ(refreshes_.load(), 1);
  EXPECT_EQ(bootstraps_.load(), 4);  // at 900, 1800 and 2700 s
  advance(20s);
  EXPECT_EQ(refreshes_.load(), 2);  // one hour after the boot
  EXPECT_EQ(bootstraps_.load(), 5);

  // A second boot in the same process starts no second universe task and no
  // second scheduler (its own refresh still runs).
  boot();
  settle();
  EXPECT_EQ(tdx_.load(), 1);
  EXPECT_EQ(refreshes_.load(), 3);
  advance(3600s, 20s);
  EXPECT_EQ(refreshes_.load(), 4);
}

TEST_F(BootTasksTest, WarmsUpTheDataServiceAndStartsTheSnapshotWorker) {
  boot();
  for (int i = 0; i < 200 && (requests_to("/health") == 0 || requests_to("/market/snapshot/start") == 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests_to("/health"), 1u);
  ASSERT_EQ(requests_to("/market/snapshot/start"), 1u);
  for (auto& r : peer_.requests())
    if (r.target == "/health") {
      // Only the connection matters: the reply is not asked to come encoded,
      // so a small compressed reply cannot expand into a huge body here.
      EXPECT_FALSE(r.has_header("Accept-Encoding")) << r.header("Accept-Encoding");
    } else if (r.target == "/market/snapshot/start") {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, "");  // the reason is not sent
      EXPECT_FALSE(r.has_header("Content-Type"));
    }
}

TEST_F(BootTasksTest, NoKeyringNoUpkeep) {
  hooks_.has_futures_keyring = [](const AppState&) { return false; };
  boot();
  advance(1000s);
  EXPECT_EQ(bootstraps_.load(), 0);
}

// One refresh task at a time: requests made while a run is active, however
// many, yield exactly one more run after it, and then the task ends.
TEST_F(BootTasksTest, MarketPackageRefreshRunsOneAtATime) {
  std::atomic<int> active{0}, most{0};
  hooks_.market_package_refresh_task = [&](AppStateHandle) -> Task<void> {
    ++refreshes_;
    most = std::max(most.load(), ++active);
    co_await clock_.sleep_for(5s);
    --active;
  };
  auto request = [&] {
    auto r = runtime_->block_on([this]() -> Task<Result<void>> {
      co_await start_market_package_refresh(state_, hooks_, clock_);
      co_return Result<void>{};
    }());
    ASSERT_TRUE(r.has_value());
  };
  request();
  request();  // two in a row: one task, one more run to follow
  settle();
  EXPECT_EQ(refreshes_.load(), 1);
  advance(5s, 5s);
  EXPECT_EQ(refreshes_.load(), 2);
  advance(5s, 5s);
  EXPECT_EQ(refreshes_.load(), 2);
  EXPECT_FALSE(market_package_refresh_flags().running.load());

  request();  // a new run; three requests during it give one more
  settle();
  for (int i = 0; i < 3; ++i) request();
  advance(5s, 5s);
  advance(5s, 5s);
  advance(20s);
  EXPECT_EQ(refreshes_.load(), 4);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(market_package_refresh_flags().running.load());
}

// A refresh task dropped before its end (the runtime stops while it runs)
// leaves no running flag behind, also when another run was wanted: the next
// runtime's request starts a run.
TEST_F(BootTasksTest, ARefreshDroppedBeforeItsEndClearsTheRunningFlag) {
  for (bool wanted_again : {false, true}) {
    SCOPED_TRACE(wanted_again);
    testing::reset_boot_task_flags();
    ManualTaskClock idle;  // never advanced: the run lasts until it is dropped
    BootTaskHooks hooks;
    hooks.market_package_refresh_task = [&](AppStateHandle) -> Task<void> {
      ++refreshes_;
      co_await idle.sleep_for(3600s);
    };
    auto runtime = std::move(*AsyncRuntime::create(1, 1));
    auto start = [&] {
      return runtime->block_on([&]() -> Task<Result<void>> {
        co_await start_market_package_refresh(state_, hooks, idle);
        co_return Result<void>{};
      }());
    };
    ASSERT_TRUE(start().has_value());
    if (wanted_again) ASSERT_TRUE(start().has_value());
    EXPECT_TRUE(market_package_refresh_flags().running.load());
    runtime.reset();
    EXPECT_FALSE(market_package_refresh_flags().running.load());
  }
  // The next request starts a run at once.
  const int before = refreshes_.load();
  auto r = runtime_->block_on([this]() -> Task<Result<void>> {
    co_await start_market_package_refresh(state_, hooks_, clock_);
    co_return Result<void>{};
  }());
  ASSERT_TRUE(r.has_value());
  settle();
  EXPECT_EQ(refreshes_.load(), before + 1);
}

TEST(SnapshotThrottle, SharedSixtySecondWindow) {
  testing::reset_boot_task_flags();
  EXPECT_TRUE(claim_snapshot_start(1000));
  EXPECT_FALSE(claim_snapshot_start(1000));
  EXPECT_FALSE(claim_snapshot_start(1030));
  EXPECT_TRUE(claim_snapshot_start(1060));
  EXPECT_FALSE(claim_snapshot_start(1059));  // a clock that went back counts as 0 s

  testing::reset_boot_task_flags();
  EXPECT_TRUE(claim_snapshot_start(0));  // clock before 1970
  EXPECT_FALSE(claim_snapshot_start(0));
  testing::reset_boot_task_flags();
}

}  // namespace
}  // namespace orv
