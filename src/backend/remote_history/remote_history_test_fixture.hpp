// Test-only: HTTPS stand-ins for the market router, the history CDN and the
// backup download host (each a FakeHttpServer behind a TLS front with a
// certificate of the test CA for its host name), the settings that point the
// service at them, Arrow fixtures of history objects, and a runtime to drive
// coroutines on. Not part of the service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow_ipc_test_writer.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/history_object_cache.hpp"
#include "canonical_json.hpp"
#include "platform/async_runtime.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_front.hpp"

namespace orv::remote::testing {

inline constexpr const char* kRouterHost = "router.test";
inline constexpr const char* kCdnHost = "cdn.test";
inline constexpr const char* kBackupHost = "backup.test";
// The market router's base: the `data_api` a test's service state is given.
inline std::string router_base_url() { return std::string("https://") + kRouterHost; }

// One CA per test program; every host certificate is issued by it.
inline test::TlsFixture& remote_test_ca() {
  static auto fixture = test::TlsFixture::start(kCdnHost);
  if (!fixture) {
    ADD_FAILURE() << fixture.error();
    std::abort();
  }
  return *fixture;
}

// A loopback HTTP fake reachable as https://<host>.
struct HttpsHost {
  std::unique_ptr<test::FakeHttpServer> server;
  std::unique_ptr<test::TlsFront> front;
};

// The three peers and the settings that reach them (the router through the
// service state's `data_api`, router_base_url); the shared download client
// and the object cache start empty for each fixture.
class RemotePeers {
 public:
  RemotePeers() {
    for (const char* host : {kRouterHost, kCdnHost, kBackupHost}) {
      auto cert = remote_test_ca().issue(std::string("cert-") + host, host, -std::chrono::hours(1),
                                         std::chrono::hours(24));
      if (!cert) {
        ADD_FAILURE() << cert.error();
        continue;
      }
      HttpsHost h;
      h.server = std::make_unique<test::FakeHttpServer>(
          [](const test::FakeRequest&) { return test::FakeReply{404, "", {}, "no route"}; });
      auto front = test::TlsFront::start(h.server->port(), cert->cert_file, cert->key_file);
      if (!front) {
        ADD_FAILURE() << front.error();
        continue;
      }
      h.front = std::move(*front);
      hosts_[host] = std::move(h);
    }
    std::string connect_to;
    for (auto& [host, h] : hosts_) {
      if (!connect_to.empty()) connect_to += ",";
      connect_to += host + ":443:127.0.0.1:" + std::to_string(h.front->port());
    }
    env_ = std::make_unique<env::ScopedOverride>(env::Values{
        {"ORV_TEST_CA_FILE", remote_test_ca().ca_file()},
        {"ORV_TEST_CONNECT_TO", connect_to},
        {"ORV_HISTORY_CDN_HOST", std::string(kCdnHost)},
        {"ORV_HISTORY_BACKUP_HOST", std::string(kBackupHost)},
        {"HTTPS_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt}});
    remote::testing::reset_history_cdn_client();
    remote::testing::clear_history_object_cache();
  }
  ~RemotePeers() {
    remote::testing::reset_history_cdn_client();
    remote::testing::clear_history_object_cache();
  }

  test::FakeHttpServer& router() { return *hosts_.at(kRouterHost).server; }
  test::FakeHttpServer& cdn() { return *hosts_.at(kCdnHost).server; }
  test::FakeHttpServer& backup() { return *hosts_.at(kBackupHost).server; }
  // Takes the backup host off the network (its TLS front closes).
  void stop_backup() { hosts_.erase(kBackupHost); }
  // Stops every peer; returns once their handlers have ended.
  void stop_all() { hosts_.clear(); }

 private:
  std::map<std::string, HttpsHost> hosts_;
  std::unique_ptr<env::ScopedOverride> env_;
};

// Counts requests in flight at the fake and the most seen at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { --now; }
};

inline std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
inline std::string sha_of(const std::string& s) { return cme::sha256_hex(std::string_view(s)); }

// A bar of an ordinary object.
struct TestBar {
  std::int64_t t;
  double open, high, low, close;
  std::int64_t vol, oi;
  std::int32_t day;
};

inline std::vector<TestBar> rising_bars(int n, std::int64_t t0 = 1700000000) {
  std::vector<TestBar> out;
  for (int i = 0; i < n; ++i)
    out.push_back({t0 + i * 60, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 10 + i, 1000 + i, 20240102});
  return out;
}

inline std::vector<cme::testing::ArrowTestField> descriptor_fields(bool with_period) {
  using cme::testing::ArrowTestType;
  std::vector<cme::testing::ArrowTestField> f;
  if (with_period) f.push_back({"period", ArrowTestType::large_utf8});
  for (auto [name, type] : std::initializer_list<std::pair<const char*, ArrowTestType>>{
           {"t", ArrowTestType::int64},
           {"open", ArrowTestType::float64},
           {"high", ArrowTestType::float64},
           {"low", ArrowTestType::float64},
           {"close", ArrowTestType::float64},
           {"vol", ArrowTestType::int64},
           {"open_interest", ArrowTestType::int64},
           {"trading_date", ArrowTestType::int32}})
    f.push_back({name, type});
  return f;
}

// One batch of bars (with the period of each row when `periods` is given).
inline cme::testing::ArrowTestBatch descriptor_batch(const std::vector<TestBar>& bars,
                                                     const std::vector<std::string>* periods = nullptr) {
  using namespace cme::testing;
  ArrowTestInts t, vol, oi, day;
  ArrowTestDoubles o, h, l, c;
  ArrowTestTexts p;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& b = bars[i];
    t.push_back(b.t);
    o.push_back(b.open);
    h.push_back(b.high);
    l.push_back(b.low);
    c.push_back(b.close);
    vol.push_back(b.vol);
    oi.push_back(b.oi);
    day.push_back(b.day);
    if (periods) p.push_back((*periods)[i]);
  }
  ArrowTestBatch batch;
  if (periods) batch.columns.push_back(p);
  batch.columns.insert(batch.columns.end(), {t, o, h, l, c, vol, oi, day});
  return batch;
}

inline std::string ordinary_object(const std::vector<std::vector<TestBar>>& batches) {
  std::vector<cme::testing::ArrowTestBatch> out;
  for (const auto& b : batches) out.push_back(descriptor_batch(b));
  cme::testing::ArrowTestOptions opt;
  opt.zstd = true;
  return bytes_text(cme::testing::write_arrow_test_file(descriptor_fields(false), out, opt));
}

// Runs coroutines on a real runtime (two workers, a blocking pool), so that
// downloads overlap as they do in the service.
class RemoteRuntime {
 public:
  RemoteRuntime() : runtime_(std::move(*AsyncRuntime::create(2, 12))) {}
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    auto wrapped = [&]() -> Task<Result<void>> {
      out.emplace(co_await std::move(task));
      co_return Result<void>{};
    };
    (void)runtime_->block_on(wrapped());
    return std::move(*out);
  }
  AsyncRuntime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<AsyncRuntime> runtime_;
};

}  // namespace orv::remote::testing
