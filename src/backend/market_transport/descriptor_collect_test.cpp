#include "backend/market_transport/descriptor_collect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "support/run_task.hpp"

namespace orv::market_transport {
namespace {

using remote::DescriptorRow;

DescriptorRow collect_bar(std::int64_t t, double close = 10, std::int32_t day = 20240102, std::int64_t oi = 7) {
  return DescriptorRow{t, close, close + 1, close - 1, close, 3, oi, day};
}

remote::DescriptorPlan collect_plan(std::size_t objects) {
  remote::DescriptorPlan p;
  p.period = "15m";
  for (std::size_t i = 0; i < objects; ++i) {
    remote::ObjectDescriptor d;
    d.kind = "ordinary";
    d.key = "k" + std::to_string(i);
    p.packages.push_back(d);
  }
  return p;
}

// A scripted fetch per object key: how many turns it takes, and what it gives.
struct ScriptedObject {
  int turns = 0;
  std::optional<std::string> error;
  std::vector<DescriptorRow> rows;
  std::map<std::string, std::vector<DescriptorRow>> periods;  // non-empty: a hot pack
  bool throws = false;
  double download_ms = 0;
};

struct Script {
  std::map<std::string, ScriptedObject> objects;
  std::vector<std::string> started;
  std::vector<std::size_t> finished_when_started;  // objects finished when each one started
  std::size_t finished = 0;
  int in_flight = 0, most_in_flight = 0;

  DescriptorFetcher fetcher() {
    return [this](remote::ObjectDescriptor d, std::uint64_t tag,
                  remote::FetchCancelFlag) -> Task<remote::DescriptorFetchOutcome> {
      started.push_back(d.key);
      finished_when_started.push_back(finished);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      const ScriptedObject& s = objects.at(d.key);
      auto executor = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < s.turns; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      --in_flight;
      ++finished;
      if (s.throws) throw std::runtime_error("task broke");
      remote::DescriptorFetchOutcome out{remote::SharedDecodedObject{}, tag, {}};
      out.timings.object_count = 1;
      out.timings.cache_misses = 1;
      out.timings.expected_bytes = 10;
      out.timings.body_download_ms = s.download_ms;
      if (s.error) {
        out.object = remote::remote_fail(*s.error);
      } else {
        auto decoded = std::make_shared<remote::DecodedDescriptorObject>();
        decoded->hot_pack = !s.periods.empty();
        decoded->rows = s.rows;
        decoded->periods = s.periods;
        out.object = remote::SharedDecodedObject(decoded);
      }
      co_return out;
    };
  }
};

struct Collected {
  Result<std::vector<DescriptorRow>> bars;
  remote::CdnFetchTimings metrics;
};

Collected collect_run(const remote::DescriptorPlan& plan, Script& script) {
  Collected c{remote::remote_fail("not_run"), {}};
  c.bars = test::run_task([&] { return descriptor_fetch_all(plan, c.metrics, script.fetcher()); });
  return c;
}

TEST(DescriptorCollectTest, NineObjectsInThreeWavesJoinedInTimeOrder) {
  auto plan = collect_plan(9);
  Script script;
  for (int i = 0; i < 9; ++i) {
    // Later objects hold earlier bars and finish first within their wave.
    script.objects["k" + std::to_string(i)] =
        ScriptedObject{9 - i, std::nullopt, {collect_bar((9 - i) * 10)}, {}, false, double(i % 4 + 1)};
  }
  auto c = collect_run(plan, script);
  ASSERT_TRUE(c.bars) << c.bars.error().message;
  std::vector<std::int64_t> times;
  for (const auto& b : *c.bars) times.push_back(b.t);
  EXPECT_EQ(times, (std::vector<std::int64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(script.most_in_flight, 4);
  // Objects 5-8 start only once 1-4 have finished, object 9 once 8 have.
  EXPECT_EQ(script.finished_when_started,
            (std::vector<std::size_t>{0, 0, 0, 0, 4, 4, 4, 4, 8}));
  EXPECT_EQ(c.metrics.object_count, 9u);
  EXPECT_EQ(c.metrics.cache_misses, 9u);
  EXPECT_EQ(c.metrics.expected_bytes, 90u);
  // Each wave adds its slowest object: 4 + 4 + 1.
  EXPECT_DOUBLE_EQ(c.metrics.body_download_ms, 9.0);
}

TEST(DescriptorCollectTest, FailuresOfAWave) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::string error;
    std::size_t requested;
  };
  const std::vector<Case> cases = {
      {"first error by completion wins; no later wave starts",
       [](Script& s) {
         s.objects["k0"].error = "descriptor_fetch_http_500";
         s.objects["k0"].turns = 6;
         s.objects["k2"].error = "descriptor_arrow_null";
         s.objects["k2"].turns = 1;
       },
       "descriptor_arrow_null", 4},
      {"a task that breaks",
       [](Script& s) {
         s.objects["k1"].throws = true;
         s.objects["k3"].error = "descriptor_fetch_http_404";
         s.objects["k3"].turns = 3;
       },
       "descriptor_fetch_task_failed", 4},
      {"hot pack without the plan's period",
       [](Script& s) {
         s.objects["k4"].periods = {{"1m", {collect_bar(1)}}, {"5m", {collect_bar(2)}}};
       },
       "descriptor_hot_requested_period_missing", 6},
      {"two objects holding one bar time",
       [](Script& s) { s.objects["k5"].rows = {collect_bar(100)}; }, "descriptor_result_time_invalid", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = collect_plan(6);
    Script script;
    for (int i = 0; i < 6; ++i) script.objects["k" + std::to_string(i)] = ScriptedObject{2, {}, {collect_bar(100 + i)}};
    c.setup(script);
    auto got = collect_run(plan, script);
    ASSERT_FALSE(got.bars);
    EXPECT_EQ(got.bars.error().message, c.error);
    EXPECT_EQ(script.started.size(), c.requested);
  }
}

TEST(DescriptorCollectTest, HotPackGivesThePlansPeriod) {
  auto plan = collect_plan(1);
  plan.packages[0].kind = "hot_pack";
  Script script;
  script.objects["k0"].periods = {{"15m", {collect_bar(5), collect_bar(6)}}, {"1m", {collect_bar(1)}}};
  auto c = collect_run(plan, script);
  ASSERT_TRUE(c.bars);
  ASSERT_EQ(c.bars->size(), 2u);
  EXPECT_EQ(c.bars->front().t, 5);
  // No objects: no bars, nothing counted.
  Script none;
  auto empty = collect_run(collect_plan(0), none);
  ASSERT_TRUE(empty.bars);
  EXPECT_TRUE(empty.bars->empty());
  EXPECT_EQ(empty.metrics.object_count, 0u);
}

// Fetches that run until their cancel flag is set (or a generous number of
// turns has passed), then end canceled as the real task does; the one named
// `fires` fires the requester's abandon signal after a turn.
struct WaitingFetches {
  std::shared_ptr<http::AbandonSignal> abandoned = std::make_shared<http::AbandonSignal>();
  std::string fires = "k1";
  std::vector<std::string> started;
  std::vector<remote::FetchCancelFlag> flags;
  int ran_out = 0;

  DescriptorFetcher fetcher() {
    return [this](remote::ObjectDescriptor d, std::uint64_t tag,
                  remote::FetchCancelFlag cancel) -> Task<remote::DescriptorFetchOutcome> {
      started.push_back(d.key);
      flags.push_back(cancel);
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      if (d.key == fires) abandoned->fire();
      int turns = 0;
      while (!(cancel && cancel->load()) && ++turns < 100000)
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      remote::DescriptorFetchOutcome out{remote::remote_fail("descriptor_fetch_canceled"), tag, {}};
      out.canceled = cancel && cancel->load();
      if (!out.canceled) ++ran_out;
      co_return out;
    };
  }
};

TEST(DescriptorCollectTest, AbandonedRequesterCancelsTheRunningWave) {
  auto plan = collect_plan(6);
  WaitingFetches fetches;
  remote::CdnFetchTimings metrics;
  auto got = test::run_task([&] { return descriptor_fetch_all(plan, metrics, fetches.fetcher(), fetches.abandoned); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "descriptor_fetch_task_failed");
  // The first wave's four tasks saw one shared flag set; the second wave never started.
  EXPECT_EQ(fetches.started, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
  ASSERT_EQ(fetches.flags.size(), 4u);
  for (const auto& flag : fetches.flags) {
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(flag, fetches.flags.front());
  }
  EXPECT_EQ(fetches.ran_out, 0);
  EXPECT_EQ(metrics.object_count, 0u);  // canceled tasks add nothing

  // A requester gone before the call: nothing starts.
  WaitingFetches gone;
  gone.abandoned->fire();
  auto none = test::run_task([&] { return descriptor_fetch_all(plan, metrics, gone.fetcher(), gone.abandoned); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "descriptor_fetch_task_failed");
  EXPECT_TRUE(gone.started.empty());

  // A finished collection: its flag is set once it ends, and a signal fired
  // afterwards reaches nothing (the subscription is gone).
  Script script;
  for (int i = 0; i < 2; ++i) script.objects["k" + std::to_string(i)] = ScriptedObject{1, {}, {collect_bar(i + 1)}};
  std::vector<remote::FetchCancelFlag> seen;
  DescriptorFetcher inner = script.fetcher();
  DescriptorFetcher recording = [&](remote::ObjectDescriptor d, std::uint64_t tag, remote::FetchCancelFlag cancel) {
    seen.push_back(cancel);
    return inner(std::move(d), tag, std::move(cancel));
  };
  auto later = std::make_shared<http::AbandonSignal>();
  const auto two = collect_plan(2);
  auto done = test::run_task([&] { return descriptor_fetch_all(two, metrics, recording, later); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0]->load());
  later->fire();
}

// A CDN that holds back the head of every request until the test lets go,
// and tells when requests arrive.
struct StalledCdn {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;

  test::FakeHandler handler() {
    return [this](const test::FakeRequest&) {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return test::FakeReply{404, "", {}, "released"};
    };
  }
  // Waits for `n` requests; false when they do not come (a guard, not a limit).
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A collection whose downloads stall when the service's runtime stops: it is
// parked and never resumes, so the runtime's stop signal must end the
// downloads. shutdown() returns (its blocking pool joined) while the CDN still
// holds every head, no second wave or backup request is sent and nothing is
// cached.
TEST(DescriptorCollectTest, RuntimeStopEndsTheStalledDownloadsOfAParkedCollection) {
  // The CDN's handler outlives the peers' server threads that call it.
  StalledCdn cdn;
  remote::testing::RemotePeers peers;
  peers.cdn().set_handler(cdn.handler());
  remote::DescriptorPlan plan = collect_plan(6);
  for (std::size_t i = 0; i < plan.packages.size(); ++i) {
    auto& d = plan.packages[i];
    d.url = "https://cdn.test/futures/history/v1/" + d.key + ".arrow?sign=x";
    d.sha256 = std::string(64, static_cast<char>('a' + i));
    d.bytes = 1000;
    d.rows = 10;
  }
  remote::CdnFetchTimings metrics;
  auto runtime = std::move(*AsyncRuntime::create(2, 8));
  runtime->spawn([](const remote::DescriptorPlan& p, remote::CdnFetchTimings& m) -> Task<void> {
    auto ended = co_await descriptor_fetch_all(p, m);
    (void)ended;
  }(plan, metrics));
  ASSERT_TRUE(cdn.wait_for_arrivals(4));

  std::promise<bool> stalled_at_stop;
  std::thread stopper([&] {
    runtime->shutdown();
    std::lock_guard lock(cdn.mutex);
    stalled_at_stop.set_value(!cdn.released);
  });
  auto stopped = stalled_at_stop.get_future();
  // Only a guard against a hang: a stop that does not end the downloads
  // waits here until the CDN lets go.
  if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << "shutdown hangs";
  cdn.release();
  stopper.join();
  EXPECT_TRUE(stopped.get()) << "the downloads ended only when the CDN answered";
  EXPECT_EQ(cdn.arrived, 4);
  EXPECT_TRUE(peers.backup().requests().empty());
  EXPECT_EQ(remote::testing::history_object_cache_size(), 0u);
  runtime.reset();
}

remote::DescriptorPlan back_adjusted_plan() {
  remote::DescriptorPlan p;
  p.history_price_mode = "back_adjusted";
  cme::BackAdjustmentPlan block;
  block.coverage_from_trading_date = 20240101;
  block.authority_sha256 = std::string(64, 'a');
  block.offsets = {{20240110, 5.5}, {20240120, -2.0}};  // E1, E2
  p.back_adjustment = block;
  return p;
}

TEST(DescriptorCollectTest, BackAdjustmentByTheFirstLaterOffset) {
  const struct {
    std::int32_t day;
    std::optional<double> close;  // none: dropped
  } table[] = {
      {20231231, std::nullopt},  // before the coverage date
      {20240101, 15.5},          // before E1
      {20240109, 15.5},
      {20240110, 8.0},  // on E1: the E2 offset
      {20240119, 8.0},
      {20240120, 10.0},  // on E2: unchanged
      {20240301, 10.0},
  };
  std::vector<DescriptorRow> bars;
  for (std::size_t i = 0; i < std::size(table); ++i) bars.push_back(collect_bar(100 + i, 10, table[i].day));
  auto got = apply_descriptor_back_adjustment(back_adjusted_plan(), bars);
  ASSERT_TRUE(got);
  std::size_t k = 0;
  for (const auto& row : table) {
    if (!row.close) continue;
    ASSERT_LT(k, got->size());
    EXPECT_EQ((*got)[k].trading_date, row.day);
    EXPECT_DOUBLE_EQ((*got)[k].close, *row.close);
    EXPECT_DOUBLE_EQ((*got)[k].high, *row.close + 1);
    EXPECT_EQ((*got)[k].volume, 3);
    ++k;
  }
  EXPECT_EQ(k, got->size());

  // An offset of 0 leaves even a non-finite price alone; a real offset on it fails.
  auto plan = back_adjusted_plan();
  plan.back_adjustment->offsets = {{20240110, 0.0}, {20240120, 1.0}};
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(apply_descriptor_back_adjustment(plan, {collect_bar(1, inf, 20240105)}));
  auto bad = apply_descriptor_back_adjustment(plan, {collect_bar(1, inf, 20240115)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "descriptor_back_adjustment_value_invalid");
  // Without a block nothing changes.
  EXPECT_EQ(apply_descriptor_back_adjustment(remote::DescriptorPlan{}, {collect_bar(1, 3, 19990101)})->size(), 1u);
}

TEST(DescriptorCollectTest, NoTradePointsFillGapsAfterTheFirstBar) {
  remote::DescriptorPlan plan;
  plan.no_trade_fill_authorized = true;
  plan.no_trade_expected_points = {{10, 20240101}, {100, 20240102}, {200, 20240102}};
  auto got = fill_no_trade_points(plan, {collect_bar(50, 12.5, 20240101, 40), collect_bar(200, 14, 20240102, 41)});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);  // the point at 10 adds nothing
  EXPECT_EQ((*got)[0].t, 50);
  const DescriptorRow& filled = (*got)[1];
  EXPECT_EQ(filled.t, 100);
  EXPECT_EQ(filled.trading_date, 20240102);
  for (double price : {filled.open, filled.high, filled.low, filled.close}) EXPECT_DOUBLE_EQ(price, 12.5);
  EXPECT_EQ(filled.volume, 0);
  EXPECT_EQ(filled.open_interest, 40);
  EXPECT_DOUBLE_EQ((*got)[2].close, 14);  // the bar at 200 is kept
  EXPECT_EQ((*got)[2].volume, 3);
  // Consecutive gaps take the placeholder before them.
  plan.no_trade_expected_points = {{60, 20240101}, {70, 20240101}};
  auto chain = fill_no_trade_points(plan, {collect_bar(50, 9)});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_DOUBLE_EQ((*chain)[2].close, 9);
  // No bars, or filling not authorised: unchanged.
  EXPECT_TRUE(fill_no_trade_points(plan, {})->empty());
  plan.no_trade_fill_authorized = false;
  EXPECT_EQ(fill_no_trade_points(plan, {collect_bar(50)})->size(), 1u);
}

TEST(DescriptorCollectTest, ReplyWrittenFromWindowBars) {
  std::vector<DescriptorRow> rows = {collect_bar(100, 1.5, 20240102, 9), collect_bar(200, 2, 20240103, 10)};
  rows[1].volume = 0;
  const std::size_t indices[] = {1, 0};
  auto bars = window_bars_from_indices(indices, rows);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].t, 200);
  bars[1].volume = std::nan("");
  cme::JsonValue meta = cme::JsonValue::object();
  meta.set("z", 1);
  meta.set("a", "x");
  cme::JsonValue::Object extra;
  extra.emplace("cdn_object_count", cme::JsonValue(3));
  extra.emplace("s", cme::JsonValue("must not replace"));
  EXPECT_EQ(write_futures_udf_reply(bars, &meta, extra),
            R"({"c":[2.0,1.5],"cdn_object_count":3,"h":[3.0,2.5],"l":[1.0,0.5],"o":[2.0,1.5],"oi":[10,9],)"
            R"("ov_futures_history":{"a":"x","z":1},"s":"ok","t":[200,100],"td":[20240103,20240102],"v":[0.0,null]})");
  EXPECT_EQ(write_futures_udf_reply({}, nullptr), R"({"c":[],"h":[],"l":[],"o":[],"oi":[],"s":"ok","t":[],"td":[],"v":[]})");

  // No bars: the no_data reply with the meta object; a derived answer as given.
  FuturesHistoryReply empty;
  empty.meta = meta;
  EXPECT_EQ(write_futures_history_reply(empty, extra),
            R"({"cdn_object_count":3,"ov_futures_history":{"a":"x","z":1},"s":"no_data"})");
  EXPECT_EQ(summarize_futures_history_reply(empty).s, "no_data");
  FuturesHistoryReply derived;
  derived.derived = cme::JsonValue::object();
  derived.derived->set("s", "ok");
  derived.derived->set("t", cme::JsonValue(cme::JsonValue::Array{cme::JsonValue(5), cme::JsonValue(9)}));
  auto summary = summarize_futures_history_reply(derived);
  EXPECT_EQ(summary.rows, 2u);
  EXPECT_EQ(summary.first, 5);
  EXPECT_EQ(summary.last, 9);
}

TEST(DescriptorCollectTest, DerivedIdentityMustBeAnObject) {
  cme::JsonValue object = cme::JsonValue::object();
  cme::JsonValue text("x");
  EXPECT_EQ(*require_derived_history_identity(&object), &object);
  for (cme::JsonValue* v : {static_cast<cme::JsonValue*>(nullptr), &text}) {
    auto r = require_derived_history_identity(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "derived_history_identity_missing");
  }
}

}  // namespace
}  // namespace orv::market_transport
