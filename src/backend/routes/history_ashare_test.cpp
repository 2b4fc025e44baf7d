/*
 * Drives GET /history over loopback against a real router, with a scripted sidecar behind it, and
 * checks the reply, its headers and the lines written to the request log. The base fixture builds
 * the app state with a controllable clock whose sleeps return at once, and derived fixtures change
 * what the sidecar says or add a data service that serves a package. The log is written apart from
 * the reply, so tests poll for the number of lines they expect. Server threads and the test share
 * the clock, pauses and call counts through an atomic and one mutex.
 */
#include "backend/routes/history_ashare.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/data/history_boundary.hpp"
#include "backend/data/history_package_test_fixture.hpp"
#include "backend/http_client.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "platform/async_semaphore.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kToken = "YXNoYXJlLWhpc3RvcnktdG9rZW4tdGVzdHM";
constexpr int64_t kNow = 1781000000;  // 2026-06-09, UTC

// Polls the log up to 200 times at 5 ms, about a second in all, because lines can land after the
// reply. It returns whatever it last read, which may be fewer or more than `count`, so callers
// assert the size before indexing.
std::vector<json> read_events(const std::filesystem::path& p, size_t count) {
  std::vector<json> out;
  for (int i = 0; i < 200; ++i) {
    out.clear();
    // Only lines the writer has finished (ended by a line feed) are read.
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(json::parse(text.substr(start, end - start)));
    if (out.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

// The real router with an injected clock in front of a scripted sidecar.
class AshareHistoryPathTest : public ::testing::Test {
 protected:
  // The server calls back with the port it got, so the state can be built with its own port in it.
  // The sidecar already exists by then, because members are initialised in declaration order.
  AshareHistoryPathTest()
      : sidecar_([this](const FakeRequest& r) { return sidecar_reply(r); }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in;
          in.runtime.inproc_port = port;
          in.runtime.local_history_token = kToken;
          in.runtime.log_dir = logs_.path();
          in.runtime.app_data_dir = data_.path();
          in.runtime.resource_dir = data_.path();
          in.runtime.python_fallback_port = static_cast<uint16_t>(sidecar_.port());
          in.started_at = kNow - 3600;
          in.backend_client = *HttpClientHolder::create(fresh_client_builder);
          in.transport_client = in.backend_client;
          state_ = make_app_state(std::move(in));
          auto clock = std::make_shared<HistoryRouteClock>();
          // Reads now_ on each call, so a test can move time between two requests; now_ is in
          // seconds and the clock wants milliseconds.
          clock->wall_ms = [this] { return static_cast<uint64_t>(now_.load()) * 1000; };
          // Records the pause and returns without waiting, so retry delays can be checked exactly
          // and cost no time. The lock is not held across a suspension.
          clock->sleep = [this](std::chrono::milliseconds d) -> Task<void> {
            std::lock_guard lock(mutex_);
            pauses_.push_back(d);
            co_return;
          };
          QosLimits limits;
          limits.main_visible = std::chrono::milliseconds(5);
          limits.background = std::chrono::milliseconds(5);
          limits.market = std::chrono::milliseconds(5);
          clock->admission_limits = limits;
          state_->history_route_clock = clock;
          return build_router(state_);
        }) {}

  virtual FakeReply sidecar_reply(const FakeRequest&) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"s":"no_data"})"};
  }

  test::HttpReply get(const std::string& query) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", "/history?" + query + "&ov_local_history_token=" + kToken);
  }

  std::vector<json> events(size_t count) { return read_events(logs_.path() / "history_request_events.log", count); }

  // A missing header reads as an empty string here; where absence itself matters, a test compares
  // the raw header pointer with nullptr.
  static std::string header(const test::HttpReply& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : "";
  }

  // Declaration order matters. state_ must precede server_, whose constructor callback fills it,
  // and the directories and sidecar must exist before that callback reads them. Destruction runs
  // the other way, so the server goes first.
  test::TempDir logs_, data_;
  std::atomic<int64_t> now_{kNow};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  test::FakeHttpServer sidecar_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

// The request's window ends at 1400086400, before the recorded boundary of 1500000000, so the
// answer is known without fetching. That it succeeds while both permits are held shows that it
// never went through admission.
TEST_F(AshareHistoryPathTest, BeforeListingIsAnsweredWithoutAdmission) {
  history::HistoryQuery series;
  series.symbol = "688888";
  series.resolution = "1D";
  history::record_history_boundary(series, 1500000000);
  // Every native history permit is taken: an admitted request would be shed.
  auto held1 = state_->history_forward_semaphore->try_acquire();
  auto held2 = state_->history_forward_semaphore->try_acquire();
  ASSERT_TRUE(held1 && held2);

  auto r = get("symbol=688888&resolution=1D&from=1400000000&to=1400086400&countback=10");
  EXPECT_EQ(r.status, 200);
  // An exact text match works because nlohmann's json writes object keys in sorted order, noData
  // before s.
  EXPECT_EQ(r.body, R"({"noData":true,"s":"no_data"})");
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-pytdx-native");
  EXPECT_EQ(header(r, "x-orvanta-history-validation"), "inproc-independent-self-check");
  EXPECT_EQ(header(r, "x-orvanta-user-history-cache"), "removed");

  // Without a `to` in the query there is no before-listing answer: admission sheds it.
  auto shed = get("symbol=688888&resolution=1D&countback=10");
  EXPECT_EQ(shed.status, 503);

  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "inproc-pytdx-native");
  EXPECT_EQ(lines[0]["status"], "served");
  EXPECT_EQ(lines[0]["reason"], "pytdx_before_listing");
  EXPECT_EQ(lines[0]["noData"], true);
  EXPECT_EQ(lines[1]["engine"], "inproc-shared-qos");
}

TEST_F(AshareHistoryPathTest, ShedAnswers429ForPineAnd503Otherwise) {
  auto held1 = state_->history_forward_semaphore->try_acquire();
  auto held2 = state_->history_forward_semaphore->try_acquire();
  ASSERT_TRUE(held1 && held2);
  // Status and header follow different splits: pine_background and interactive_background share
  // the background header, but only the first gets 429.
  struct Case {
    const char* request_class;
    int status;
    const char* qos_header;
  } cases[] = {{"pine_background", 429, "background"},
               {"main_visible", 503, "main_visible"},
               {"interactive_background", 503, "background"}};
  for (const Case& c : cases) {
    auto r = get(std::string("symbol=600222&resolution=15&request_class=") + c.request_class);
    EXPECT_EQ(r.status, c.status) << c.request_class;
    EXPECT_EQ(header(r, "x-orvanta-pytdx-qos-state"), "shed");
    EXPECT_EQ(header(r, "x-orvanta-pytdx-qos"), c.qos_header);
    json body = json::parse(r.body);
    EXPECT_EQ(body["errmsg"], "qos_busy");
    EXPECT_EQ(body["request_class"], c.request_class);
    EXPECT_TRUE(body["wait_ms"].is_number_unsigned());
  }
  auto lines = events(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const json& e : lines) {
    EXPECT_EQ(e["engine"], "inproc-shared-qos");
    EXPECT_EQ(e["status"], "shed");
    EXPECT_EQ(e["reason"], "qos_busy");
  }
}

TEST_F(AshareHistoryPathTest, NothingServableIs502AndThePermitsAreBack) {
  // The resolution abc gives the native path nothing to ask for, which the reject reason below
  // reports as not attempted.
  auto r = get("symbol=600333&resolution=abc&countback=10&request_class=pine_background");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"errmsg":"pytdx candidate not servable","s":"error"})");
  EXPECT_EQ(header(r, "x-orvanta-user-history-cache"), "removed");
  EXPECT_EQ(r.header("x-orvanta-history-engine"), nullptr);
  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["engine"], "inproc-pytdx-native");
  EXPECT_EQ(lines[0]["status"], "unavailable");
  EXPECT_EQ(lines[0]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[0]["source_diagnostics"]["reject_reason"], "independent_pytdx_not_attempted");
  EXPECT_TRUE(lines[0]["qos_wait_ms"].is_number_unsigned());
  // The request's permits were released with its reply.
  auto a = state_->history_background_semaphore->try_acquire();
  // Taking both forward permits at once shows that neither was kept; a single one still held would
  // make the last acquire fail.
  auto b = state_->history_forward_semaphore->try_acquire();
  auto c = state_->history_forward_semaphore->try_acquire();
  EXPECT_TRUE(a && b && c);
}

TEST_F(AshareHistoryPathTest, ForwardedRequestsLogOneLine) {
  auto r = get("symbol=future:XCME:ES1!&resolution=15");
  EXPECT_EQ(r.status, 200);
  auto hk = get("symbol=HKEX:HSIL8&resolution=15");
  EXPECT_EQ(hk.status, 200);
  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "python-sidecar");
  EXPECT_EQ(lines[0]["status"], "forwarded");
  EXPECT_EQ(lines[0]["reason"], "us_futures_market_router_pending");
  EXPECT_EQ(lines[0]["s"], "no_data");
  EXPECT_EQ(lines[1]["symbol"], "future:HKEX:HSI0");
  EXPECT_EQ(lines[1]["reason"], "hk_index_futures_market_router_pending");
}


// A sidecar whose source-capabilities answers the test scripts.
class AshareEngineTest : public AshareHistoryPathTest {
 protected:
  FakeReply sidecar_reply(const FakeRequest& r) override {
    if (r.target == "/health") return FakeReply{200, "", {}, "ok"};
    // Matched by prefix because the target may carry a query string. Counting happens under the
    // mutex since the server answers on another thread than the test.
    if (r.target.starts_with("/history/shadow/source-capabilities")) {
      std::lock_guard lock(mutex_);
      ++capability_calls_;
      return FakeReply{200, "", {{"Content-Type", "application/json"}}, capability_answer_.dump()};
    }
    return FakeReply{404, "", {}, "{}"};
  }

  size_t capability_calls() {
    std::lock_guard lock(mutex_);
    return capability_calls_;
  }
  void answer(json value) {
    std::lock_guard lock(mutex_);
    capability_answer_ = std::move(value);
  }
  std::vector<int64_t> pause_ms() {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> out;
    for (auto d : pauses_) out.push_back(d.count());
    return out;
  }

  // Makes n bars one day (86400 seconds) apart, starting at `first`. Prices are constant and the
  // amount matches them: 10.2 times 1000 gives 10200.
  static json daily_rows(int64_t first, int n) {
    json rows = json::array();
    for (int i = 0; i < n; ++i)
      rows.push_back({{"t", first + i * 86400}, {"o", 10.0}, {"h", 10.5}, {"l", 9.5}, {"c", 10.2}, {"v", 1000},
                      {"a", 10200.0}});
    return rows;
  }

  size_t capability_calls_ = 0;
  // The default answer is ok but holds no bars, which is the empty result the warm-up test retries
  // on.
  json capability_answer_ = {{"s", "ok"}, {"detail", json::object()}};
};

TEST_F(AshareEngineTest, WarmUpRetriesTheDefaultSeries) {
  // No native bars: a transient failure, retried inside each of the four
  // start-up attempts of 000001 at 1D.
  now_ = static_cast<int64_t>(state_->started_at) + 30;
  auto r = get("symbol=000001&resolution=1D&countback=300");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(capability_calls(), 12u);
  // Three calls per start-up attempt with 160 and 320 ms between them, and 700 ms between
  // attempts: 4 times 2 plus 3 makes 11 pauses for 12 calls.
  EXPECT_EQ(pause_ms(), (std::vector<int64_t>{160, 320, 700, 160, 320, 700, 160, 320, 700, 160, 320}));
  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[0]["source_diagnostics"]["candidate_error"], "pytdx_sidecar_empty");
  // The count restarts with each outer attempt, so it ends at 3, not 12.
  EXPECT_EQ(lines[0]["source_diagnostics"]["attempt"], 3);

  // Ten minutes after start: one outer attempt, still retried inside.
  now_ = static_cast<int64_t>(state_->started_at) + 600;
  auto later = get("symbol=000001&resolution=1D&countback=300");
  EXPECT_EQ(later.status, 502);
  EXPECT_EQ(capability_calls(), 15u);
  // Another symbol during warm-up: one outer attempt.
  now_ = static_cast<int64_t>(state_->started_at) + 30;
  get("symbol=600444&resolution=1D&countback=300");
  EXPECT_EQ(capability_calls(), 18u);
}

TEST_F(AshareEngineTest, ServedNativeHistoryAndHistoryExhausted) {
  const int64_t to = kNow - 2 * 86400;
  // Ten daily bars run from nine days before `to` up to `to` itself, and `to` lies two days in the
  // past, which makes the request a historical one.
  const int64_t first = to - 9 * 86400;
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(first, 10)}}}});
  auto served = get("symbol=600555&resolution=1D&countback=5&to=" + std::to_string(to));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(header(served, "x-orvanta-history-engine"), "inproc-pytdx-native");
  EXPECT_EQ(header(served, "x-orvanta-history-validation"), "inproc-independent-self-check");
  json payload = json::parse(served.body);
  EXPECT_EQ(payload["s"], "ok");
  // All ten bars come back although countback is 5, so countback does not trim this reply.
  EXPECT_EQ(payload["t"].size(), 10u);
  EXPECT_FALSE(payload.contains("turnover"));  // all null: left out
  EXPECT_EQ(capability_calls(), 1u);            // historical: no retry

  // A historical window that starts before the sidecar's history: exhausted.
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(first + 5 * 86400, 5)}}}});
  // The five bars now scripted start at `first` plus five days and end at `to`, while this request
  // asks for 10 bars in a window that opens 100 days before `to`.
  auto exhausted = get("symbol=600666&resolution=1D&countback=10&from=" + std::to_string(to - 100 * 86400) +
                       "&to=" + std::to_string(to));
  ASSERT_EQ(exhausted.status, 200) << exhausted.body;
  EXPECT_EQ(exhausted.body, R"({"noData":true,"s":"no_data"})");
  EXPECT_EQ(header(exhausted, "x-orvanta-history-engine"), "inproc-pytdx-native");

  // Two requests give three lines, since the exhausted one logs the failed candidate first and
  // then the served empty answer.
  auto lines = events(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["engine"], "inproc-pytdx-native");
  EXPECT_EQ(lines[0]["status"], "served");
  EXPECT_EQ(lines[0]["reason"], "user_history_disk_cache_removed");
  EXPECT_EQ(lines[0]["rows"], 10);
  EXPECT_EQ(lines[1]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[2]["status"], "served");
  EXPECT_EQ(lines[2]["reason"], "pytdx_history_exhausted");
  std::string error = lines[2]["source_diagnostics"]["candidate_error"];
  EXPECT_TRUE(error.starts_with("pytdx_sidecar_native_history_insufficient_coverage: rows=5")) << error;
}

// History that only the server packages hold: the catalog lists the stock, the
// data service lists and serves its package, and the route answers from it
// without asking the sidecar for bars.
class AsharePackagesOnlyTest : public AshareHistoryPathTest {
 protected:
  // The catalog slot is reached without the app state, so it is cleared here and again in the
  // destructor to keep this universe apart from other tests. The endpoints are set after the base
  // fixture has started the server, which works because no request has been sent yet.
  AsharePackagesOnlyTest() : data_service_([this](const FakeRequest& r) { return data_reply(r); }) {
    json shipped = {{"rows", test::synthetic_universe_rows(1400, 0, 0, "pk")}};
    test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"), shipped.dump());
    market::market_catalog_slot().clear();
    state_->endpoints.data_api = data_service_.base_url();
    // The .invalid domain is reserved and does not resolve, so nothing can reach a real host
    // through this endpoint.
    state_->endpoints.auth_api = "http://auth.invalid";
  }
  ~AsharePackagesOnlyTest() override { market::market_catalog_slot().clear(); }

  FakeReply data_reply(const FakeRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/manifest/symbol")
      return FakeReply{200, "", {}, R"({"packages":[{"file":"ashare-600000.arrow","key":"","symbol":"600000",)"
                                    R"("periods":["60m"],"sha256":"","bytes":0}]})"};
    if (path == "/download/ashare-600000.arrow") return FakeReply{200, "", {}, package_};
    return FakeReply{404, "", {}, "no such thing"};
  }

  // Hourly bars of 3 and 4 March 2025, at their China-time ends 10:30, 11:30, 14:00, 15:00.
  static std::string hourly_package() {
    // Offsets are seconds after 00:00 UTC, and China is eight hours ahead: 9000 is 02:30 UTC or
    // 10:30 there, and 25200 is 07:00 UTC or 15:00.
    std::vector<history::testing::PackageRow> rows;
    for (int64_t day = 0; day < 2; ++day)
      for (int64_t end : {9000, 12600, 21600, 25200}) rows.push_back({"60m", kMarch3rd2025 + day * 86400 + end});
    return history::testing::package_bytes(rows);
  }

  static constexpr int64_t kMarch3rd2025 = 1740960000;  // 00:00 UTC
  env::ScopedOverride settings_{env::Values{{"ORV_KLINE_DATA_COS_ENABLED", "off"},
                                            {"ORV_USE_DATA_SERVER_PACKAGES", std::nullopt},
                                            {"ORV_DATA_SERVER_MANIFEST_PATH", std::nullopt}}};
  // Built before data_service_, whose replies hand these bytes out.
  const std::string package_ = hourly_package();
  test::FakeHttpServer data_service_;
};

TEST_F(AsharePackagesOnlyTest, LastYearIsServedFromThePackage) {
  // The window takes all four bars of 3 March and the first two of the 4th: the sixth ends at
  // 1741059000, inside `to`, and the next at 1741068000 is past it.
  auto r = get("symbol=600000&resolution=60&price_mode=unadjusted&from=1740900000&to=1741060000&countback=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-server-package");
  json body = json::parse(r.body);
  EXPECT_EQ(body["s"], "ok") << r.body;
  // The window's six hourly bars (from and to are given, so countback does not cut).
  ASSERT_EQ(body["t"].size(), 6u) << r.body;
  EXPECT_EQ(body["t"][0], kMarch3rd2025 + 9000);
  EXPECT_EQ(body["t"][5], kMarch3rd2025 + 86400 + 12600);
  EXPECT_EQ(body["c"][0], 1.5);

  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["engine"], "inproc-server-package");
  EXPECT_EQ(lines[0]["reason"], "server_package_known_tdx_miss");
  // rfind with position 0 is a prefix test. The question mark keeps it to bar requests and lets
  // other sidecar paths under /history/ through.
  for (const auto& request : sidecar_.requests()) EXPECT_NE(request.target.rfind("/history?", 0), 0u) << request.target;
}

}  // namespace
}  // namespace orv
