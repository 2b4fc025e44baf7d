// Test-only: the real service in front of a scriptable fake sidecar, with the
// synthetic market catalog, short route limits, a fixed clock and
// ORVANTA_INPROC_HISTORY off (so /history serves the fake's bars). Not part of
// the service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/data_folder.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/environment.hpp"
#include "platform/http_extract.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::indicators::testing {

inline constexpr const char* kRouteToken = "aW5kaWNhdG9yLXJvdXRlLXRva2VuLWZvci10ZXN0cw";
// 2024-05-08 10:00 at +08:00: "today" of the routes' clock.
inline constexpr int64_t kRouteNow = 1715133600;

inline test::FakeReply json_fake_reply(const nlohmann::json& body, int status = 200) {
  return test::FakeReply{status, "", {{"Content-Type", "application/json"}}, body.dump()};
}

// The query of a fake request as key → value (the last of a repeated key).
inline std::map<std::string, std::string> fake_query(const test::FakeRequest& r) {
  std::map<std::string, std::string> out;
  auto q = r.target.find('?');
  if (q == std::string::npos) return out;
  for (auto& [k, v] : http::parse_query(std::string_view(r.target).substr(q + 1))) out[k] = v;
  return out;
}

inline std::string fake_path(const test::FakeRequest& r) { return r.target.substr(0, r.target.find('?')); }

class IndicatorRouteTest : public ::testing::Test {
 protected:
  // Every file the service opened, made or moved in its folders has an entry
  // of the data folder's table.
  void TearDown() override {
    for (const std::string& path : data_files_.unlisted()) ADD_FAILURE() << "no table entry for " << path;
  }

  using Handler = std::function<test::FakeReply(const test::FakeRequest&)>;

  IndicatorRouteTest()
      : inproc_history_({{"ORVANTA_INPROC_HISTORY", "0"}, {"ORVANTA_PINE_LOCAL_URL", std::nullopt}}),
        sidecar_([this](const test::FakeRequest& r) { return answer(r); }) {
    market::market_catalog_slot().clear();
    // The resources are the data folder here: the catalog's index lists are
    // files of the resources, read with the data folder's rules.
    data_files_.accept(data_.path() / "backend" / "data" / "tdx_exhq_index_catalog.json");
    data_files_.accept(data_.path() / "backend" / "data" / "tdx_board_index_catalog.json");
    nlohmann::json shipped = {{"rows", test::synthetic_universe_rows(1400, 0, 0, "ind")}};
    test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"), shipped.dump());
  }
  ~IndicatorRouteTest() override { market::market_catalog_slot().clear(); }

  // Starts the service; `sidecar_port` 0 means the fake's.
  void start(uint16_t sidecar_port = 0, std::string auth_api = {}) {
    options_->loopback_head = std::chrono::milliseconds(2000);
    options_->loopback_body = std::chrono::milliseconds(2000);
    options_->unix_now_secs = [] { return kRouteNow; };
    server_ = std::make_unique<test::LoopbackServer>([&](std::uint16_t port) -> std::shared_ptr<const http::Router> {
      auto in = history::testing::history_service_inputs(
          port, kRouteToken, logs_.path(), data_.path(),
          sidecar_port ? sidecar_port : static_cast<uint16_t>(sidecar_.port()));
      in.runtime.app_version = "9.9.9";
      if (!auth_api.empty()) in.endpoints.auth_api = auth_api;
      state_ = make_app_state(std::move(in));
      state_->indicator_route_options = options_;
      state_->store_clock = std::make_shared<StoreClock>(StoreClock{[this] { return now_ns_.load(); }});
      return build_router(state_);
    });
  }

  // Scripts the fake's answer for a path; unknown paths answer 404 JSON.
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  std::vector<test::FakeRequest> sidecar_requests(const std::string& path) const {
    std::vector<test::FakeRequest> out;
    for (auto& r : sidecar_.requests())
      if (fake_path(r) == path) out.push_back(r);
    return out;
  }

  test::HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                          test::HeaderList headers = {}) {
    test::HttpTestClient client(server_->port());
    return client.request(method, target, headers, body);
  }
  test::HttpReply get(const std::string& target) { return request("GET", target); }
  test::HttpReply authed(const std::string& method, const std::string& target, const std::string& body = {}) {
    return request(method, target, body, {{"x-ov-local-auth", kRouteToken}, {"content-type", "application/json"}});
  }
  static std::string header(const test::HttpReply& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : std::string("<none>");
  }

  env::ScopedOverride inproc_history_;
  test::TempDir logs_, data_;
  data_folder::DataFolderWatch data_files_{data_.path(), logs_.path()};
  std::shared_ptr<IndicatorRouteOptions> options_ = std::make_shared<IndicatorRouteOptions>();
  std::atomic<uint64_t> now_ns_{1'700'000'000'123'000'000ull};
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  test::FakeHttpServer sidecar_;
  std::unique_ptr<test::LoopbackServer> server_;
  AppStateHandle state_;

 private:
  test::FakeReply answer(const test::FakeRequest& r) {
    const std::string path = fake_path(r);
    if (path == "/health") return test::FakeReply{200, "", {}, "ok"};
    Handler h;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(path);
      if (it != handlers_.end()) h = it->second;
    }
    if (h) return h(r);
    return json_fake_reply({{"s", "error"}, {"errmsg", "unknown path " + path}}, 404);
  }
};

}  // namespace orv::indicators::testing
