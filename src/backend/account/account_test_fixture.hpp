// Test-only: an application state whose account service is a scripted fake,
// whose key-chain is in memory and whose account clock is manual, and a
// runner that drives account coroutines on a thread of their own. Not part of
// the service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/account/account_keychain.hpp"
#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"
#include "support/fake_account_service.hpp"
#include "support/jsonl_file.hpp"
#include "support/test_paths.hpp"

namespace orv::account::testing {

inline constexpr uint64_t kWallStart = 1'700'000'000;

// A token reply of the fake service.
inline std::string token_body(const std::string& access, const std::string& refresh, const std::string& user,
                              long expires_in = 900) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","access_expires_in":)" +
         std::to_string(expires_in) + R"(,"refresh_expires_at":1900000000,"user":{"id":")" + user + R"("}})";
}

struct AccountFixture {
  test::TempDir logs, data;
  test::FakeAccountService service;
  std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
  std::shared_ptr<ManualTaskClock> clock = std::make_shared<ManualTaskClock>(kWallStart);
  AppStateHandle state;

  explicit AccountFixture(uint16_t inproc_port = 0) { state = make_state(inproc_port); }
  // The account's log records are written before the log folder goes.
  ~AccountFixture() { EXPECT_TRUE(orv::testing::wait_for_log_writers()); }

  AppStateHandle make_state(uint16_t inproc_port) {
    AppStateInputs in;
    in.runtime.inproc_port = inproc_port;
    in.runtime.local_history_token = "YWNjb3VudC10ZXN0LWxvY2FsLXRva2VuLTAx";
    in.runtime.log_dir = logs.path();
    in.runtime.app_data_dir = data.path();
    in.runtime.resource_dir = data.path();
    in.runtime.app_version = "0.1.67";
    in.endpoints.auth_api = service.base_url() + "//";
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    in.secret_store = keychain;
    auto s = make_app_state(std::move(in));
    s->account_clock = clock;
    return s;
  }

  // The key-chain's refresh token, read directly.
  std::optional<std::string> stored_refresh_token() const { return keychain->peek(refresh_token_key()); }
  void put_refresh_token(const std::string& token) { keychain->put(refresh_token_key(), token); }
  // Every line of "account_network.log" written so far (waits for the
  // background writer through a marker line).
  std::vector<nlohmann::json> log_lines() {
    const std::string marker = "test-marker-" + std::to_string(++markers_);
    submit_runtime_log(shared_runtime_log_writer(), logs.path(), "account_network.log", {{"stage", marker}});
    return test::jsonl_until(logs.path() / "account_network.log", "stage", marker);
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) out.push_back(l.value("stage", ""));
    return out;
  }
  int markers_ = 0;

  void put_session(const std::string& access, const std::string& account, uint64_t expires_at) {
    auto s = state->account_session.lock();
    (*s)->access_token = access;
    (*s)->account_id = account;
    (*s)->access_expires_at = expires_at;
  }
};

// Runs coroutines on one I/O context on a thread of its own (blocking calls
// inside them run inline on that thread).
class TaskThread {
 public:
  TaskThread() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~TaskThread() {
    guard_.reset();
    thread_.join();
  }
  // Starts `make()` and stores its result in `*out` (which must outlive it).
  template <class F, class T>
  void start(F make, std::optional<T>* out) {
    ++pending_;
    boost::asio::co_spawn(
        ctx_,
        [this, make, out]() -> boost::asio::awaitable<void> {
          auto value = co_await make();
          out->emplace(std::move(value));
          --pending_;
        },
        boost::asio::detached);
  }
  // Waits (about 2 s at most) until no started task is left.
  bool wait_all() { return wait_until([this] { return pending_.load() == 0; }); }
  int pending() const { return pending_.load(); }

  // Waits about 2 s at most for `cond`.
  static bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<int> pending_{0};
  std::thread thread_;
};

}  // namespace orv::account::testing
