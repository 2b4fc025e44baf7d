// Test-only: the real service in front of a scripted sidecar for the market
// disk data routes, with the market data clock fixed. Not part of the service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/data_folder.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/server.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::market::testing {

// A Wednesday, 10:00 China time.
inline constexpr std::int64_t kMarketRouteNowSecs = 1704247200;

class MarketRouteTest : public ::testing::Test {
 protected:
  // Every file the service opened, made or moved in its folders has an entry
  // of the data folder's table.
  void TearDown() override {
    for (const std::string& path : data_files_.unlisted()) ADD_FAILURE() << "no table entry for " << path;
  }

  MarketRouteTest()
      : sidecar_([](const test::FakeRequest&) {
          return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"from":"sidecar"})"};
        }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto state = make_app_state(history::testing::history_service_inputs(
              port, "token", logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port())));
          state->market_data_clock = [] { return WallTime(std::chrono::seconds(kMarketRouteNowSecs)); };
          return build_router(state);
        }) {
    clear_file_generations();
  }

  test::HttpReply get(const std::string& target) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target);
  }
  // Returns once `hold` holds at least `n` requests (a guard ends a broken run).
  static void wait_until_held(const test::ReplyHold& hold, std::size_t n) {
    for (int i = 0; i < 2000 && hold.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks GET `target` on a thread of its own while outside calls wait in `hold`;
  // true when it answered 200 before `hold` opened. The guard is far below the
  // held calls' deadlines, so a reply queued behind them comes only after it.
  // `before_open` runs just before the hold opens.
  bool answers_while_held(const std::string& target, test::ReplyHold& hold,
                          const std::function<void()>& before_open = {}) {
    auto reply = std::async(std::launch::async, [this, target] { return get(target); });
    const bool answered = reply.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (before_open) before_open();
    hold.open();
    return answered && reply.get().status == 200;
  }
  // Targets the sidecar received, in order (health probes left out).
  std::vector<std::string> forwarded() const {
    std::vector<std::string> out;
    for (auto& r : sidecar_.requests())
      if (r.target != "/health") out.push_back(r.target);
    return out;
  }

  test::TempDir logs_, data_;
  data_folder::DataFolderWatch data_files_{data_.path(), logs_.path()};
  test::FakeHttpServer sidecar_;
  test::LoopbackServer server_;
};

}  // namespace orv::market::testing
