// Test-only: the real service on loopback with temporary data and resource
// folders, an injected journal clock and a fake sidecar that records every
// forwarded path and query. Not part of the service.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backtest/journal_store.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/core/data_folder.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::backtest::testing {

// The same constant goes into the server's inputs and into the header that call() sends, so
// requests made through call() carry the token the server was set up with.
inline constexpr const char* kJournalToken = "YmFja3Rlc3Qtam91cm5hbC10ZXN0LXRva2Vu";
// 2023-11-14T22:13:20.123456789Z
inline constexpr uint64_t kJournalClockStart = 1'700'000'000'123'456'789ull;

// Clears the write seam when a test ends.
struct ScopedWriteFault {
  // The destructor sets an empty fault and not the one that was set before, so a nested instance
  // would also clear the outer one.
  explicit ScopedWriteFault(JournalWriteFault fault) { set_journal_write_fault(std::move(fault)); }
  ~ScopedWriteFault() { set_journal_write_fault({}); }
};

// The member order at the end of the class matters: the folders, the clock value, the sidecar and
// state_ are constructed before server_, whose router builder uses them, and server_ is destroyed
// first.
class JournalTest : public ::testing::Test {
 public:
  JournalTest()
      : sidecar_([](const test::FakeRequest& r) {
          // /health gets a plain "ok"; any other target gets a JSON body that names the sidecar,
          // so a test can tell a forwarded reply from a native one.
          if (r.target == "/health") return test::FakeReply{200, "", {}, "ok"};
          return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"from":"sidecar"})"};
        }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto in = history::testing::history_service_inputs(port, kJournalToken, logs_.path(), data_.path(),
                                                             static_cast<uint16_t>(sidecar_.port()));
          in.runtime.resource_dir = resources_.path();
          state_ = make_app_state(std::move(in));
          // The clock is replaced before the router is built and reads now_ns_ at each call, so a
          // test moves the journal's time by storing a new value there. The value is atomic
          // because a test may store while the server reads.
          state_->store_clock = std::make_shared<StoreClock>(StoreClock{[this] { return now_ns_.load(); }});
          return build_router(state_);
        }) {}

  // Every file the journal opened, made or moved in its folders has an entry
  // of the data folder's table.
  void TearDown() override {
    for (const std::string& path : data_files_.unlisted()) ADD_FAILURE() << "no table entry for " << path;
  }

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    test::HeaderList headers{{"x-ov-local-auth", kJournalToken}};
    // A call without a body sends no content-type at all.
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    test::HttpTestClient client(server_.port());
    return client.request(method, target, headers, body);
  }
  static nlohmann::json json_of(const test::HttpReply& r) {
    // Exceptions are off: a body that is not JSON gives a discarded value for the test to check,
    // where file_json throws.
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    return v;
  }
  static std::string engine_of(const test::HttpReply& r) {
    const std::string* v = r.header("x-orvanta-backtest-engine");
    return v != nullptr ? *v : std::string("<none>");
  }
  // Targets the sidecar saw, /health left out.
  std::vector<std::string> forwarded() const {
    std::vector<std::string> out;
    for (const auto& r : sidecar_.requests())
      if (r.target != "/health") out.push_back(r.target);
    return out;
  }

  std::filesystem::path dir() const { return data_.path() / "backtest"; }
  std::string file_bytes(const std::filesystem::path& p) const {
    return test::read_file_or_empty(p);
  }
  nlohmann::json file_json(const std::string& name) const { return nlohmann::json::parse(file_bytes(dir() / name)); }
  void put_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are handed over
    // before a request can follow.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The text ends without a line break, so update_trade_in_place declines a signal file planted
  // this way and leaves it to the whole-file road.
  void put_journal(const std::string& name, const nlohmann::json& v) { put_file(dir() / name, v.dump(2)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir() / name); }
  std::vector<std::string> journal_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a backtest folder that does not exist yet gives an empty list and no
    // exception. The names are sorted because directory order is unspecified.
    for (auto& e : std::filesystem::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir data_, resources_, logs_;
  data_folder::DataFolderWatch data_files_{data_.path(), logs_.path()};
  std::atomic<uint64_t> now_ns_{kJournalClockStart};
  test::FakeHttpServer sidecar_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

}  // namespace orv::backtest::testing
