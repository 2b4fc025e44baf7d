// Test-only: the real service in front of a scripted sidecar and a scripted
// market router, with the market data clock fixed (a Wednesday, 10:00 China
// time), a manual market task clock, an in-memory key-chain and a catalog of
// hand-made and generated instruments. Not part of the service.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/boot_tasks.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market/symbol_test_catalog.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "platform/http_extract.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market::testing {

inline constexpr std::int64_t kQuotesNowSecs = 1704247200;  // Wednesday 2024-01-03 10:00 China time
// Wall time of the two manual clocks, about 49 days behind the market data clock. Session expiry
// and the snapshot gate are counted from this value, snapshot age from kQuotesNowSecs, so a test
// can move one without the other.
inline constexpr std::uint64_t kQuotesTaskWall = 1'700'000'000;

class QuotesRouteTest : public ::testing::Test {
 protected:
  using FakeRequest = test::FakeRequest;
  using FakeReply = test::FakeReply;

  // The server's callback creates state_ from the ports of both fakes, the folders and clock_, so
  // all of these have to be constructed before server_.
  QuotesRouteTest()
      : sidecar_([this](const FakeRequest& r) { return sidecar_reply(r); }),
        router_([this](const FakeRequest& r) { return router_reply(r); }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(
              port, "token", logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()));
          // The two trailing slashes are deliberate: the router test expects targets that begin
          // with a single slash, so the service has to trim them when it joins base and path.
          in.endpoints.data_api = router_.base_url() + "//";
          in.secret_store = std::make_shared<MemorySecretStore>();
          state_ = make_app_state(std::move(in));
          // The clocks are replaced before build_router, so no route can serve a request on the
          // real time.
          state_->market_data_clock = [] { return WallTime(std::chrono::seconds(kQuotesNowSecs)); };
          state_->market_task_clock = clock_;
          state_->account_clock = std::make_shared<ManualTaskClock>(kQuotesTaskWall);
          return build_router(state_);
        }) {
    // Boot flags and file generations are kept outside AppState, so what an earlier test in this
    // process left behind has to be cleared here.
    orv::testing::reset_boot_task_flags();
    clear_file_generations();
    // The hand-made instruments follow 4200 generated ones. install can fail, and the check
    // reports that here rather than later as missing names.
    std::vector<CatalogInstrument> rows = generated_stocks(4200);
    for (auto& r : symbol_test_instruments()) rows.push_back(std::move(r));
    auto installed = market_catalog_slot().install(std::move(rows));
    EXPECT_TRUE(installed.has_value());
  }
  // This body runs while server_ is still up, since members are destroyed after it. A test must
  // therefore have finished its requests before it ends.
  ~QuotesRouteTest() override {
    market_catalog_slot().clear();
    orv::testing::reset_boot_task_flags();
  }

  // Replaceable handlers; the defaults answer health, live quotes (an entry
  // with lp 1 per requested symbol) and the snapshot worker paths.
  FakeReply sidecar_reply(const FakeRequest& r) {
    // The handler is copied under the lock and called outside it, so that a slow or waiting
    // handler does not block other server threads or a test that replaces it.
    std::function<FakeReply(const FakeRequest&)> custom;
    {
      std::lock_guard lock(mutex_);
      custom = on_sidecar_;
    }
    if (custom) return custom(r);
    if (r.target == "/health") return FakeReply{200, "", {}, "ok"};
    if (r.target.starts_with("/quotes/live?")) {
      nlohmann::json d = nlohmann::json::array();
      for (auto& [k, v] : http::parse_query(r.target.substr(r.target.find('?') + 1)))
        if (k == "symbols") {
          std::string rest = v;
          // Splits at commas: "A,B" gives A, then rest is "B" with no comma left, which gives B
          // and ends the loop. An empty value or a trailing comma adds no entry.
          for (std::size_t at; !rest.empty();) {
            at = rest.find(',');
            d.push_back({{"n", rest.substr(0, at)}, {"s", "ok"}, {"v", {{"lp", 1}}}});
            rest = at == std::string::npos ? "" : rest.substr(at + 1);
          }
        }
      return FakeReply{200, "", {{"Content-Type", "application/json"}}, nlohmann::json{{"s", "ok"}, {"d", d}}.dump()};
    }
    // Every other path gets this answer, including POST /market/snapshot/start, of which the tests
    // look at the recorded request and not at the reply.
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"worker":"sidecar"})"};
  }
  // Works like sidecar_reply. The default lists HKEX:HSI0 whatever was asked, so another symbol in
  // the same request has no entry in the router's answer.
  FakeReply router_reply(const FakeRequest& r) {
    std::function<FakeReply(const FakeRequest&)> custom;
    {
      std::lock_guard lock(mutex_);
      custom = on_router_;
    }
    if (custom) return custom(r);
    return FakeReply{200, "", {{"Content-Type", "application/json"}},
                     R"({"d":[{"n":"HKEX:HSI0","s":"ok","v":{"lp":20000}}],"s":"ok"})"};
  }
  // May be called while the server runs; an empty function brings the default answers back.
  void on_sidecar(std::function<FakeReply(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    on_sidecar_ = std::move(f);
  }
  void on_router(std::function<FakeReply(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    on_router_ = std::move(f);
  }

  // The token lasts one hour on account_clock, a separate object from clock_, so advancing clock_
  // in a test does not age the session.
  void sign_in(const std::string& token = "router-token") {
    auto s = state_->account_session.lock();
    (*s)->access_token = token;
    (*s)->account_id = "acct-1";
    (*s)->access_expires_at = kQuotesTaskWall + 3600;
  }

  // Writes the snapshot document `json_text` with a modification time `age`
  // seconds before the fixed market data clock.
  void write_snapshot(const std::string& json_text, long age_secs) {
    const auto path = quote_snapshot_paths(state_->runtime)[0];
    test::write_gz_file(path, json_text);
    // Has to follow the write, which stamps the file with the real time.
    set_snapshot_age(age_secs);
  }
  // Changes the age without touching the content. An age of 60 gives 1704247140; a negative age
  // puts the file after kQuotesNowSecs, for tests that move the market data clock forward.
  void set_snapshot_age(long age_secs) {
    const auto path = quote_snapshot_paths(state_->runtime)[0];
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = kQuotesNowSecs - age_secs;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // A new client per call keeps requests from several threads independent of each other.
  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target, headers);
  }
  test::HttpReply send(const std::string& method, const std::string& target, const test::HeaderList& headers = {},
                       const std::string& body = {}) {
    test::HttpTestClient client(server_.port());
    return client.request(method, target, headers, body);
  }

  // Sidecar requests other than health probes.
  std::vector<FakeRequest> sidecar_requests() const {
    std::vector<FakeRequest> out;
    for (auto& r : sidecar_.requests())
      if (r.target != "/health") out.push_back(r);
    return out;
  }
  // Counts from the start of the test, so later checks in one test expect running totals.
  std::size_t snapshot_starts() const {
    std::size_t n = 0;
    for (auto& r : sidecar_.requests()) n += r.method == "POST" && r.target == "/market/snapshot/start";
    return n;
  }
  // Waits (about 1 s at most) for `cond`.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that became true during the final sleep.
    return cond();
  }

  // Order matters: server_ is declared last and so destroyed first, then the fakes, and only then
  // the handlers, mutex, folders and clock they use.
  std::shared_ptr<ManualTaskClock> clock_ = std::make_shared<ManualTaskClock>(kQuotesTaskWall);
  test::TempDir logs_, data_;
  std::mutex mutex_;
  std::function<FakeReply(const FakeRequest&)> on_sidecar_, on_router_;
  test::FakeHttpServer sidecar_;
  test::FakeHttpServer router_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

}  // namespace orv::market::testing
