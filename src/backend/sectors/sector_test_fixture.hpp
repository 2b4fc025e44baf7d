// Test-only: the real service in front of a scriptable sidecar, with the
// market data clock fixed, a manual task clock, TZ=Asia/Shanghai, and writers
// of the snapshot, universe, fundamentals and TDX block files. Not part of
// the service.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/boot_tasks.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/server.hpp"
#include "platform/task_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv::sectors::testing {

// A Wednesday, 10:00 China time (2024-01-03).
inline constexpr std::int64_t kSectorNowSecs = 1704247200;

// Sets TZ for the life of the object (the rotation day is the local date).
class ScopedShanghaiTime {
 public:
  ScopedShanghaiTime() {
    env_.set("TZ", "Asia/Shanghai");
    ::tzset();
  }
  ~ScopedShanghaiTime() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

// A snapshot row of code `code`: prev_close 10 and the price for `change_pct`.
inline nlohmann::json sector_quote_row(const std::string& code, double change_pct, double amount = 1000) {
  return {{"symbol", code}, {"price", 10.0 * (1 + change_pct / 100)}, {"prev_close", 10.0}, {"amount", amount}};
}

class SectorRouteTest : public ::testing::Test {
 protected:
  SectorRouteTest()
      : clock_(std::make_shared<ManualTaskClock>(static_cast<std::uint64_t>(kSectorNowSecs))),
        sidecar_([this](const test::FakeRequest& r) { return sidecar_reply(r); }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto state = make_app_state(history::testing::history_service_inputs(
              port, "token", logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port())));
          state->market_data_clock = [this] { return now_; };
          state->market_task_clock = clock_;
          state_ = state;
          return build_router(state);
        }) {
    market::clear_file_generations();
    orv::testing::reset_boot_task_flags();
  }

  virtual test::FakeReply sidecar_reply(const test::FakeRequest&) {
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"from":"sidecar"})"};
  }

  test::HttpReply get(const std::string& target) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target);
  }
  // GET targets the sidecar received, in order (health probes left out).
  std::vector<std::string> forwarded() const {
    std::vector<std::string> out;
    for (auto& r : sidecar_.requests())
      if (r.method == "GET" && r.target != "/health") out.push_back(r.target);
    return out;
  }
  // Snapshot start requests the sidecar received so far, waiting up to ~1 s for `at_least`.
  std::size_t snapshot_starts(std::size_t at_least = 0) const {
    std::size_t n = 0;
    for (int i = 0; i < 100; ++i) {
      n = 0;
      for (auto& r : sidecar_.requests())
        if (r.method == "POST" && r.target == "/market/snapshot/start") ++n;
      if (n >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  std::filesystem::path snapshot_file() const {
    return data_.path() / "runtime" / "market_snapshot_cache" / "latest_quotes.json.gz";
  }
  void write_snapshot(const nlohmann::json& rows, const std::string& quote_ts = "2024-01-03T10:00:00+08:00",
                      nlohmann::json extra = nlohmann::json::object()) {
    extra["rows"] = rows;
    if (!quote_ts.empty()) extra["quote_ts"] = quote_ts;
    test::write_gz_file(snapshot_file(), extra.dump());
  }
  void write_universe(const nlohmann::json& rows) {
    test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"),
                        nlohmann::json{{"rows", rows}}.dump());
  }
  void write_fundamentals(const nlohmann::json& rows) {
    test::write_gz_file(test::market_cache_file(data_.path(), "market-fundamentals.json.gz"),
                        nlohmann::json{{"rows", rows}}.dump());
  }
  // runtime/tdx_block_cache/<kind>.json with blocks {block_id, name, members}.
  void write_tdx_blocks(const std::string& kind, const nlohmann::json& blocks, const std::string& extra = "") {
    nlohmann::json doc = {{"updated_at", "2024-01-03"}, {"data", blocks}};
    if (!extra.empty()) doc["error"] = extra;
    test::write_plain_file(data_.path() / "runtime" / "tdx_block_cache" / (kind + ".json"), doc.dump());
  }
  std::filesystem::path rotation_dir() const { return data_.path() / "runtime" / "block_rotation"; }

  ScopedShanghaiTime tz_;
  test::TempDir logs_, data_;
  std::shared_ptr<ManualTaskClock> clock_;
  market::WallTime now_{std::chrono::seconds(kSectorNowSecs)};
  AppStateHandle state_;
  test::FakeHttpServer sidecar_;
  test::LoopbackServer server_;
};

}  // namespace orv::sectors::testing
