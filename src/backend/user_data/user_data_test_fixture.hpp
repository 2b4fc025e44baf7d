// Test-only: the real service on loopback with temporary data and resource
// folders, a local access token and an injected store clock, for the store
// route tests. Not part of the service.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/data_folder.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::user_data::testing {

inline constexpr const char* kStoreToken = "dXNlci1kYXRhLXN0b3JlLXRlc3QtdG9rZW4";
// 2023-11-14T22:13:20.123456789Z
inline constexpr uint64_t kStoreClockStart = 1'700'000'000'123'456'789ull;

class StoreRoutesTest : public ::testing::Test {
 protected:
  // Every file the service opened, made or moved in its folders has an entry
  // of the data folder's table.
  void TearDown() override {
    for (const std::string& path : data_files_.unlisted()) ADD_FAILURE() << "no table entry for " << path;
  }

  StoreRoutesTest()
      : server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto in = history::testing::history_service_inputs(port, kStoreToken, logs_.path(), data_.path(), 1);
          in.runtime.resource_dir = resources_.path();
          auto state = make_app_state(std::move(in));
          state->store_clock = std::make_shared<StoreClock>(StoreClock{[this] { return now_ns_.load(); }});
          return build_router(state);
        }) {}

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                       test::HeaderList headers = {}) {
    headers.emplace_back("x-ov-local-auth", kStoreToken);
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    test::HttpTestClient client(server_.port());
    return client.request(method, target, headers, body);
  }
  static nlohmann::json json_of(const test::HttpReply& r) { return nlohmann::json::parse(r.body); }

  int64_t now_ms() const { return static_cast<int64_t>(now_ns_.load() / 1'000'000); }
  void advance_ms(uint64_t ms) { now_ns_ += ms * 1'000'000; }

  std::filesystem::path state_file(const std::string& name) const { return data_.path() / "user_state" / name; }
  std::string file_bytes(const std::filesystem::path& p) const {
    return test::read_file_or_empty(p);
  }
  void put_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Names in the user-state folder (temporary files show up here).
  std::vector<std::string> state_folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(data_.path() / "user_state", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool has_temp(const std::vector<std::string>& names) {
    for (auto& n : names)
      if (n.ends_with(".tmp")) return true;
    return false;
  }

  test::TempDir data_, resources_, logs_;
  data_folder::DataFolderWatch data_files_{data_.path(), logs_.path()};
  std::atomic<uint64_t> now_ns_{kStoreClockStart};
  test::LoopbackServer server_;
};

}  // namespace orv::user_data::testing
