// Test-only fixture of the server-package tests: a service state whose data
// service and account service are one scripted loopback fake, a runtime to run
// the asynchronous calls on, and server packages written by the Arrow test
// writer. Not part of the service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrow_ipc_test_writer.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_server_package.hpp"
#include "platform/async_runtime.hpp"
#include "platform/environment.hpp"
#include "platform/task_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"

namespace orv::history::testing {

// One bar row of a package fixture.
struct PackageRow {
  std::optional<std::string> period;
  std::optional<int64_t> t;
  double o = 1, h = 2, l = 0.5, c = 1.5;
  std::optional<int64_t> v = 100;
  std::optional<double> amount = 1000;
};

// An Arrow IPC package holding `rows` (columns period, t, o, h, l, c, v, amount).
inline std::string package_bytes(const std::vector<PackageRow>& rows, bool zstd = true) {
  using namespace cme::testing;
  std::vector<ArrowTestField> fields = {{"period", ArrowTestType::utf8}, {"t", ArrowTestType::int64},
                                        {"o", ArrowTestType::float64},   {"h", ArrowTestType::float64},
                                        {"l", ArrowTestType::float64},   {"c", ArrowTestType::float64},
                                        {"v", ArrowTestType::int64},     {"amount", ArrowTestType::float64}};
  ArrowTestTexts period;
  ArrowTestInts t, v;
  ArrowTestDoubles o, h, l, c, amount;
  for (const PackageRow& r : rows) {
    period.push_back(r.period);
    t.push_back(r.t);
    o.push_back(r.o);
    h.push_back(r.h);
    l.push_back(r.l);
    c.push_back(r.c);
    v.push_back(r.v);
    amount.push_back(r.amount);
  }
  ArrowTestBatch batch{{period, t, o, h, l, c, v, amount}};
  ArrowTestOptions options;
  options.zstd = zstd;
  std::vector<uint8_t> bytes = write_arrow_test_file(fields, {batch}, options);
  return std::string(bytes.begin(), bytes.end());
}

// Runs `task` on `runtime` and returns its value.
template <class T>
T run_task(AsyncRuntime& runtime, Task<T> task) {
  std::optional<T> out;
  auto body = [&]() -> Task<Result<void>> {
    out.emplace(co_await std::move(task));
    co_return Result<void>{};
  };
  auto done = runtime.block_on(body());
  EXPECT_TRUE(done.has_value());
  return std::move(*out);
}

// A service state over a scripted fake: paths under /data/ are the data
// service, under /auth/ the account service. `routes` maps a request path
// (without query) to its reply; anything else is 404. Each request is recorded.
class PackageServiceFixture : public ::testing::Test {
 protected:
  PackageServiceFixture()
      : server_([this](const test::FakeRequest& r) { return handle(r); }), clock_(1'800'000'000) {
    runtime_ = std::move(*AsyncRuntime::create(2, 2));
    AppStateInputs inputs;
    inputs.runtime.app_data_dir = dir_.path();
    inputs.runtime.log_dir = dir_.path() / "logs";
    inputs.endpoints.data_api = server_.base_url() + "/data";
    inputs.endpoints.auth_api = server_.base_url() + "/auth/";
    inputs.backend_client = *HttpClientHolder::create(fresh_client_builder);
    inputs.transport_client = inputs.backend_client;
    state_ = make_app_state(std::move(inputs));
    auto context = std::make_shared<ServerPackageContext>();
    context->clock = &clock_;
    context->is_stock = [this](AppState&, std::string_view symbol) { return !non_stocks_.contains(std::string(symbol)); };
    state_->server_packages = context;
  }

  test::FakeReply handle(const test::FakeRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string path = r.target.substr(0, r.target.find('?'));
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) return it->second(r);
    return test::FakeReply{404, "", {}, "no such thing"};
  }

  void route(const std::string& path, std::function<test::FakeReply(const test::FakeRequest&)> reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    route(path, [body, status](const test::FakeRequest&) { return test::FakeReply{status, "", {}, body}; });
  }
  // The account service signs `key` with a URL back into the fake's /data/obj/<key>.
  void sign_into_objects() {
    route("/auth/downloads/cos/sign", [this](const test::FakeRequest& r) {
      const std::string key = query_param(r.target.substr(r.target.find('?') + 1), "key").value_or("");
      return test::FakeReply{200, "", {}, R"({"download_url":")" + server_.base_url() + "/data/obj/" + key +
                                               R"(?sig=SIGNATURE"})"};
    });
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

  std::filesystem::path cache_dir() const { return dir_.path() / "runtime" / "data_server_cache"; }

  template <class T>
  T run(Task<T> task) {
    return run_task(*runtime_, std::move(task));
  }

  // Declared so that the fake stops before what its handler reads goes away,
  // and the runtime stops before the state.
  // Every setting of the machinery at its default unless a test says otherwise.
  env::ScopedOverride defaults_{env::Values{{"ORV_DATA_SERVER_TOKEN", std::nullopt},
                                            {"ORV_DATA_SERVER_TIMEOUT", std::nullopt},
                                            {"ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS", std::nullopt},
                                            {"ORV_DATA_SERVER_MANIFEST_PATH", std::nullopt},
                                            {"ORV_KLINE_DATA_COS_ENABLED", std::nullopt},
                                            {"ORV_KLINE_DATA_COS_MANIFEST_KEY", std::nullopt}}};
  test::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, std::function<test::FakeReply(const test::FakeRequest&)>> routes_;
  std::map<std::string, int> hits_;
  std::set<std::string> non_stocks_;
  test::FakeHttpServer server_;
  ManualTaskClock clock_;
  AppStateHandle state_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

}  // namespace orv::history::testing
