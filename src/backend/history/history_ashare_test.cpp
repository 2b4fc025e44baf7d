#include "backend/history/history_ashare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/history/history_boundary.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_package_test_fixture.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_turnover.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/jsonl_file.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kAshareToken = "YXNoYXJlLWhpc3RvcnktdG9rZW4tdGVzdHM";
constexpr int64_t kAshareNow = 1781000000;  // 2026-06-09, UTC

// The real router with an injected clock in front of a scripted sidecar.
class AshareHistoryPathTest : public ::testing::Test {
 protected:
  AshareHistoryPathTest()
      : sidecar_([this](const FakeRequest& r) { return sidecar_reply(r); }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(
              port, kAshareToken, logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()));
          in.started_at = kAshareNow - 3600;
          state_ = make_app_state(std::move(in));
          auto clock = std::make_shared<HistoryRouteClock>();
          clock->wall_ms = [this] { return static_cast<uint64_t>(now_.load()) * 1000; };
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
    return client.request("GET", "/history?" + query + "&ov_local_history_token=" + kAshareToken);
  }

  // The request log's records once `count` are written.
  std::vector<json> events(size_t count) {
    return test::wait_for_records(logs_.path() / "history_request_events.log", count);
  }
  // Their reason members, in order.
  std::vector<std::string> reasons(size_t count) {
    std::vector<std::string> out;
    for (const json& e : events(count)) out.push_back(e.value("reason", ""));
    return out;
  }

  static std::string header(const test::HttpReply& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : "";
  }

  test::TempDir logs_, data_;
  std::atomic<int64_t> now_{kAshareNow};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  test::FakeHttpServer sidecar_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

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
  auto b = state_->history_forward_semaphore->try_acquire();
  auto c = state_->history_forward_semaphore->try_acquire();
  EXPECT_TRUE(a && b && c);
}

// Remote symbols never reach the sidecar; each answer logs one line under the
// engine that served it (signed out here, so both are refusals).
TEST_F(AshareHistoryPathTest, RemoteSymbolsLogOneLineAndNeverReachTheSidecar) {
  get("symbol=equity:XNAS:AAPL&resolution=15");
  get("symbol=future:cme:es&resolution=15");
  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["symbol"], "equity:XNAS:AAPL");
  EXPECT_EQ(lines[0]["engine"], "overseas-inproc-gateway");
  EXPECT_EQ(lines[1]["symbol"], "future:CME:ES");
  EXPECT_EQ(lines[1]["engine"], "market-router-futures-history");
  for (const auto& request : sidecar_.requests()) EXPECT_NE(request.target.rfind("/history", 0), 0u) << request.target;
}


// A sidecar whose source-capabilities answers the test scripts.
class AshareEngineTest : public AshareHistoryPathTest {
 protected:
  FakeReply sidecar_reply(const FakeRequest& r) override {
    if (r.target == "/health") return FakeReply{200, "", {}, "ok"};
    if (r.target.starts_with("/history/shadow/source-capabilities")) {
      std::lock_guard lock(mutex_);
      ++capability_calls_;
      if (request_script_) return request_script_(r);
      if (script_) return script_(capability_calls_);
      return json_answer(capability_answer_);
    }
    return FakeReply{404, "", {}, "{}"};
  }
  static FakeReply json_answer(const json& value) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, value.dump()};
  }

  size_t capability_calls() {
    std::lock_guard lock(mutex_);
    return capability_calls_;
  }
  // Every capabilities request gets `value`.
  void answer(json value) {
    std::lock_guard lock(mutex_);
    capability_answer_ = std::move(value);
  }
  // Capabilities request n (from 1) gets script(n).
  void script_replies(std::function<FakeReply(size_t)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Each capabilities request gets what `script` makes of it.
  void script_requests(std::function<json(const FakeRequest&)> script) {
    std::lock_guard lock(mutex_);
    request_script_ = [script = std::move(script)](const FakeRequest& r) { return json_answer(script(r)); };
  }
  void script(std::function<json(size_t)> script) {
    script_replies([script = std::move(script)](size_t n) { return json_answer(script(n)); });
  }
  std::vector<int64_t> pause_ms() {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> out;
    for (auto d : pauses_) out.push_back(d.count());
    return out;
  }

  static json daily_rows(int64_t first, int n) {
    json rows = json::array();
    for (int i = 0; i < n; ++i)
      rows.push_back({{"t", first + i * 86400}, {"o", 10.0}, {"h", 10.5}, {"l", 9.5}, {"c", 10.2}, {"v", 1000},
                      {"a", 10200.0}});
    return rows;
  }

  size_t capability_calls_ = 0;
  json capability_answer_ = {{"s", "ok"}, {"detail", json::object()}};
  std::function<FakeReply(size_t)> script_;
  std::function<FakeReply(const FakeRequest&)> request_script_;
};

TEST_F(AshareEngineTest, WarmUpRetriesTheDefaultSeries) {
  // No native bars: a transient failure, retried inside each of the four
  // start-up attempts of 000001 at 1D.
  now_ = static_cast<int64_t>(state_->started_at) + 30;
  auto r = get("symbol=000001&resolution=1D&countback=300");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(capability_calls(), 12u);
  EXPECT_EQ(pause_ms(), (std::vector<int64_t>{160, 320, 700, 160, 320, 700, 160, 320, 700, 160, 320}));
  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[0]["source_diagnostics"]["candidate_error"], "pytdx_sidecar_empty");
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

TEST_F(AshareEngineTest, LiveRequestsRetryTransientSidecarFailures) {
  // A live request: a capabilities answer that is not JSON, then one with no
  // bars, then the bars: served on the third inner attempt.
  script_replies([](size_t n) {
    if (n == 1) return FakeReply{200, "", {{"Content-Type", "application/json"}}, "{\"s\":"};
    if (n == 2) return json_answer({{"s", "ok"}, {"detail", json::object()}});
    return json_answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(kAshareNow - 9 * 86400, 10)}}}});
  });
  auto r = get("symbol=600777&resolution=1D&countback=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-pytdx-native");
  EXPECT_EQ(capability_calls(), 3u);
  EXPECT_EQ(pause_ms(), (std::vector<int64_t>{160, 320}));

  // The same failures for a historical request: one attempt, no pause.
  script_replies([](size_t) { return json_answer({{"s", "ok"}, {"detail", json::object()}}); });
  auto historical = get("symbol=600778&resolution=1D&countback=5&to=" + std::to_string(kAshareNow - 2 * 86400));
  EXPECT_EQ(historical.status, 502);
  EXPECT_EQ(capability_calls(), 4u);
  EXPECT_EQ(pause_ms().size(), 2u);

  // The second request's only line: the 502 itself is not logged.
  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["reason"], "user_history_disk_cache_removed");
  EXPECT_EQ(lines[1]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[1]["source_diagnostics"]["attempt"], 1);
  EXPECT_EQ(lines[1]["source_diagnostics"]["attempts"], 1);
}

TEST_F(AshareEngineTest, ServedNativeHistoryAndHistoryExhausted) {
  const int64_t to = kAshareNow - 2 * 86400;
  const int64_t first = to - 9 * 86400;
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(first, 10)}}}});
  auto served = get("symbol=600555&resolution=1D&countback=5&to=" + std::to_string(to));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(header(served, "x-orvanta-history-engine"), "inproc-pytdx-native");
  EXPECT_EQ(header(served, "x-orvanta-history-validation"), "inproc-independent-self-check");
  json payload = json::parse(served.body);
  EXPECT_EQ(payload["s"], "ok");
  EXPECT_EQ(payload["t"].size(), 10u);
  EXPECT_FALSE(payload.contains("turnover"));  // all null: left out
  EXPECT_EQ(capability_calls(), 1u);            // historical: no retry

  // A historical window that starts before the sidecar's history: exhausted,
  // so the window's bars are all there is, from the first one on.
  const int64_t sidecar_first = first + 5 * 86400;
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(sidecar_first, 5)}}}});
  auto exhausted = get("symbol=600666&resolution=1D&countback=10&from=" + std::to_string(to - 100 * 86400) +
                       "&to=" + std::to_string(to));
  ASSERT_EQ(exhausted.status, 200) << exhausted.body;
  json bars = json::parse(exhausted.body);
  EXPECT_EQ(bars["s"], "ok");
  EXPECT_EQ(bars["t"].size(), 5u);
  EXPECT_EQ(bars["nextTime"], sidecar_first);
  EXPECT_EQ(header(exhausted, "x-orvanta-history-engine"), "inproc-pytdx-native");

  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "inproc-pytdx-native");
  EXPECT_EQ(lines[0]["status"], "served");
  EXPECT_EQ(lines[0]["reason"], "user_history_disk_cache_removed");
  EXPECT_EQ(lines[0]["rows"], 10);
  EXPECT_EQ(lines[1]["status"], "served");
  EXPECT_EQ(lines[1]["reason"], "pytdx_history_exhausted");
  EXPECT_EQ(lines[1]["rows"], 5);
  std::string error = lines[1]["source_diagnostics"]["candidate_error"];
  EXPECT_TRUE(error.starts_with("pytdx_sidecar_native_history_insufficient_coverage: rows=5")) << error;
}

// Forward-adjusted daily requests served from the sidecar's native rows: the
// events come from the answer, a pin keeps those up to it, a proof must match
// the pinned events, and events that cannot be reproduced are not served.
TEST_F(AshareEngineTest, ForwardAdjustedDailyHistoryFollowsTheEvents) {
  const int64_t to = kAshareNow - 2 * 86400;
  const int64_t first = to - 9 * 86400;
  const json qfq_events = json::array({{{"ex_ts", first + 3 * 86400}, {"ratio", 2}, {"adjustment", 0}},
                                   {{"ex_ts", first + 7 * 86400}, {"ratio", 2.0}, {"adjustment", 0.0}}});
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(first, 10)}, {"qfq_events", qfq_events}}}});
  const std::string pin = std::to_string(first + 5 * 86400);
  const std::string proof = history::qfq_event_digest({{first + 3 * 86400, 2.0, 0.0}});
  std::string upper_proof = proof;
  std::transform(upper_proof.begin(), upper_proof.end(), upper_proof.begin(), ::toupper);
  struct Case {
    std::string query;
    std::vector<double> closes;  // empty: not served
  } cases[] = {
      // Both events: bars before the first are divided by 4, between them by 2.
      {"price_mode=qfq", {2.55, 2.55, 2.55, 5.1, 5.1, 5.1, 5.1, 10.2, 10.2, 10.2}},
      // Pinned before the second event: only the first counts.
      {"price_mode=qfq&qfq_as_of=" + pin, {5.1, 5.1, 5.1, 10.2, 10.2, 10.2, 10.2, 10.2, 10.2, 10.2}},
      {"price_mode=qfq&qfq_as_of=" + pin + "&qfq_event_proof=" + proof,
       {5.1, 5.1, 5.1, 10.2, 10.2, 10.2, 10.2, 10.2, 10.2, 10.2}},
      {"price_mode=qfq&qfq_as_of=" + pin + "&qfq_event_proof=" + upper_proof, {}},
      // Unadjusted: the events and the pin are not used.
      {"price_mode=unadjusted&qfq_as_of=" + pin, std::vector<double>(10, 10.2)},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("symbol=600555&resolution=1D&countback=5&to=" + std::to_string(to) + "&" + c.query);
    if (c.closes.empty()) {
      EXPECT_EQ(r.status, 502) << r.body;
      continue;
    }
    ++served;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-pytdx-native");
    json body = json::parse(r.body);
    ASSERT_EQ(body["c"].size(), c.closes.size()) << r.body;
    for (size_t i = 0; i < c.closes.size(); ++i) EXPECT_DOUBLE_EQ(body["c"][i].get<double>(), c.closes[i]) << i;
    // Open, high and low move with the close; volume stays.
    EXPECT_DOUBLE_EQ(body["h"][0].get<double>(), 10.5 * c.closes[0] / 10.2);  // 2.625, 5.25 or 10.5
    EXPECT_EQ(body["v"][0], 1000);
  }
  auto lines = events(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[3]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[3]["source_diagnostics"]["reject_reason"], "candidate_error");
  EXPECT_EQ(lines[3]["source_diagnostics"]["candidate_error"], "replay_qfq_events_unavailable");
  EXPECT_EQ(lines[3]["source_diagnostics"]["candidate_source"], "pytdx_sidecar");
  EXPECT_EQ(served, std::size(cases) - 1);
}

TEST_F(AshareEngineTest, PinnedEventsTheAnswerCannotReproduceAreNotServed) {
  const int64_t to = kAshareNow - 2 * 86400;
  const json rows = daily_rows(to - 9 * 86400, 10);
  const std::string pinned = "price_mode=qfq&qfq_as_of=" + std::to_string(to);
  struct Case {
    const char* name;
    json answer;
    std::string query;
    int status;
  } cases[] = {
      {"no event array", {{"s", "ok"}, {"detail", {{"native_history_bars", rows}}}}, pinned, 502},
      {"no events and an event error",
       {{"s", "ok"}, {"detail", {{"native_history_bars", rows}, {"qfq_events", json::array()}}},
        {"pytdx", {{"qfq_error", "xdxr unavailable"}}}},
       pinned, 502},
      {"no events and no event error member",
       {{"s", "ok"}, {"detail", {{"native_history_bars", rows}, {"qfq_events", json::array()}}}}, pinned, 502},
      {"no events, event error null",
       {{"s", "ok"}, {"detail", {{"native_history_bars", rows}, {"qfq_events", json::array()}}},
        {"pytdx", {{"qfq_error", nullptr}}}},
       pinned + "&qfq_event_proof=" + history::qfq_event_digest({}), 200},
      // Without a pin a missing event array is no events at all.
      {"unpinned, no event array", {{"s", "ok"}, {"detail", {{"native_history_bars", rows}}}}, "price_mode=qfq", 200},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    auto r = get("symbol=600556&resolution=1D&countback=5&to=" + std::to_string(to) + "&" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["c"][0], 10.2) << c.name;
    }
  }
  auto lines = events(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i]["source_diagnostics"]["candidate_error"], "replay_qfq_events_unavailable") << cases[i].name;
  EXPECT_EQ(capability_calls(), std::size(cases));  // historical: the failure is not retried
}

// A page that goes away while its request waits on the sidecar. The sidecar
// holds the capabilities and the /history of request "gone-page" and answers
// every other one.
class AshareDroppedRequestTest : public AshareEngineTest {
 protected:
  FakeReply sidecar_reply(const FakeRequest& r) override {
    const bool held = r.target.starts_with("/history/shadow/source-capabilities") || r.target.starts_with("/history?");
    if (held && r.target.find("gone-page") != std::string::npos)
      return hold_.wait(json_answer({{"s", "ok"}, {"detail", json::object()}}));
    return AshareEngineTest::sidecar_reply(r);
  }

  // Sends the request of "gone-page" on a connection of its own, waits until
  // `reached` (by default: the sidecar holds it), then closes the connection.
  void send_then_leave(const std::string& query, std::function<bool()> reached = {}) {
    if (!reached) reached = [this] { return hold_.waiting() == 1; };
    const int fd = test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    const std::string raw = test::raw_request(
        server_.port(), "GET", "/history?" + query + "&ov_local_history_token=" + kAshareToken, {}, "");
    const bool sent = ::send(fd, raw.data(), raw.size(), 0) == static_cast<ssize_t>(raw.size());
    for (int i = 0; sent && i < 1000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(fd);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(reached());
  }

  // The cancel notices the sidecar received so far, waiting up to about 2 s for the first.
  std::vector<std::string> cancel_notices() {
    std::vector<std::string> out;
    for (int i = 0; i < 1000 && out.empty(); ++i) {
      for (const FakeRequest& r : sidecar_.requests())
        if (r.method == "POST" && r.target.starts_with("/history/shadow/cancel")) out.push_back(r.target);
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

  test::ReplyHold hold_;  // after the sidecar: opens before the sidecar joins its threads
};

TEST_F(AshareDroppedRequestTest, ARequestWhosePageLeftStopsCancelsOnceAndFreesItsAdmission) {
  // One of the two native history permits is taken: the dropped request holds the other.
  auto held = state_->history_forward_semaphore->try_acquire();
  ASSERT_TRUE(held);
  send_then_leave("symbol=600000&resolution=1D&countback=10&request_class=main_visible&request_id=gone-page");

  // The sidecar is told once to stop the held call.
  const std::vector<std::string> notices = cancel_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("sidecar_request_id=gone-page-sidecar-"), std::string::npos) << notices[0];

  // The permit came back: the next chart request is admitted, not shed.
  auto next = get("symbol=600001&resolution=1D&countback=10&request_class=main_visible&request_id=live-page");
  EXPECT_EQ(next.status, 502) << next.body;
  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["request_id"], "live-page");
  EXPECT_EQ(lines[0]["reason"], "pytdx_candidate_not_servable");
  // Nothing was written for the page that left, and only its call was cancelled.
  EXPECT_EQ(test::finished_lines(logs_.path() / "history_request_events.log").size(), 1u);
  EXPECT_EQ(cancel_notices().size(), 1u);
}

TEST_F(AshareDroppedRequestTest, ARequestWhosePageLeftWhileWaitingForAdmissionLeavesTheQueue) {
  auto clock = std::make_shared<HistoryRouteClock>(*state_->history_route_clock);
  clock->admission_limits->main_visible = std::chrono::minutes(10);
  state_->history_route_clock = clock;
  AsyncSemaphore& permits = *state_->history_forward_semaphore;
  auto held1 = permits.try_acquire();
  auto held2 = permits.try_acquire();
  ASSERT_TRUE(held1 && held2);
  send_then_leave("symbol=600000&resolution=1D&countback=10&request_class=main_visible&request_id=gone-page",
                  [&] { return permits.waiting() == 1; });
  for (int i = 0; i < 1000 && permits.waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(permits.waiting(), 0u);
  // Its permit was never taken, and nothing reached the sidecar for it.
  held1.reset();
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_EQ(capability_calls(), 0u);
}

TEST_F(AshareDroppedRequestTest, AForwardWhosePageLeftWritesNothing) {
  send_then_leave("symbol=600000&resolution=1D&countback=10&inproc_history=0&request_id=gone-page");
  // Another forward is answered while the dropped one waits; then the sidecar
  // answers the dropped one too, and a third forward follows.
  get("symbol=600001&resolution=1D&countback=10&inproc_history=0&request_id=live-1");
  ASSERT_EQ(events(1).size(), 1u);
  hold_.open();
  get("symbol=600002&resolution=1D&countback=10&inproc_history=0&request_id=live-2");
  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["request_id"], "live-1");
  EXPECT_EQ(lines[1]["request_id"], "live-2");
  EXPECT_EQ(test::finished_lines(logs_.path() / "history_request_events.log").size(), 2u);
}

// The engine with server packages: the catalog lists the stocks (listed
// 2000-01-01), the data service lists and serves the packages the test
// publishes, and the sidecar's capabilities answers are scripted per call.
class AsharePackagesTest : public AshareEngineTest {
 protected:
  AsharePackagesTest()
      : reads_on_io_before_(history::testing::package_reads_on_io_threads()),
        data_service_([this](const FakeRequest& r) { return data_reply(r); }) {
    json shipped = {{"rows", test::synthetic_universe_rows(1400, 0, 0, "pk")}};
    test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"), shipped.dump());
    market::market_catalog_slot().clear();
    state_->endpoints.data_api = data_service_.base_url();
    state_->endpoints.auth_api = "http://auth.invalid";
  }
  ~AsharePackagesTest() override {
    // Every package read of the test ran on the blocking pool.
    EXPECT_EQ(history::testing::package_reads_on_io_threads(), reads_on_io_before_);
    market::market_catalog_slot().clear();
  }

  FakeReply data_reply(const FakeRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mutex_);
    if (path == "/manifest/symbol") {
      const std::string symbol = history::query_param(r.target.substr(r.target.find('?') + 1), "symbol").value_or("");
      auto it = packages_.find(symbol);
      if (it == packages_.end()) return FakeReply{404, "", {}, "no package"};
      json item = {{"file", "ashare-" + symbol + ".arrow"}, {"key", ""}, {"symbol", symbol},
                   {"periods", it->second.periods}, {"sha256", ""}, {"bytes", 0}};
      return FakeReply{200, "", {}, json{{"packages", {item}}}.dump()};
    }
    for (const auto& [symbol, package] : packages_)
      if (path == "/download/ashare-" + symbol + ".arrow") return FakeReply{200, "", {}, package.bytes};
    return FakeReply{404, "", {}, "no such thing"};
  }

  // Publishes the package of `symbol` holding `rows`.
  void publish(const std::string& symbol, const std::vector<history::testing::PackageRow>& rows) {
    std::set<std::string> periods;
    for (const auto& row : rows) periods.insert(*row.period);
    std::lock_guard lock(mutex_);
    packages_[symbol] = {history::testing::package_bytes(rows), {periods.begin(), periods.end()}};
  }

  // Ends of the four hourly A-share bars after 00:00 UTC (10:30, 11:30, 14:00, 15:00 China time).
  static constexpr int64_t kHourEnds[] = {9000, 12600, 21600, 25200};

  // Hourly package rows of the days starting at the given 00:00 UTC times.
  static std::vector<history::testing::PackageRow> hourly_rows(std::initializer_list<int64_t> days,
                                                               double close = 1.5) {
    std::vector<history::testing::PackageRow> rows;
    for (int64_t day : days)
      for (int64_t end : kHourEnds) rows.push_back({"60m", day + end, 1, std::max(2.0, close), 0.5, close});
    return rows;
  }
  // The same bars as the sidecar's native rows.
  static json native_hourly(std::initializer_list<int64_t> days, double close = 1.5) {
    json rows = json::array();
    for (int64_t day : days)
      for (int64_t end : kHourEnds)
        rows.push_back({{"t", day + end}, {"o", 1.0}, {"h", std::max(2.0, close)}, {"l", 0.5}, {"c", close},
                        {"v", 100}, {"a", 1000.0}});
    return rows;
  }
  static json native_answer(json rows) { return {{"s", "ok"}, {"detail", {{"native_history_bars", std::move(rows)}}}}; }

  static constexpr int64_t kDay = 86400;
  static constexpr int64_t kMarch3rd2025 = 1740960000;     // Monday, 00:00 UTC
  static constexpr int64_t kDecember30th2025 = 1767052800;  // Tuesday
  static constexpr int64_t kMarch2nd2026 = 1772409600;      // Monday
  static constexpr int64_t kJune4th2026 = 1780531200;       // Thursday; the clock stands on Tuesday 9 June

  struct Package {
    std::string bytes;
    std::vector<std::string> periods;
  };
  env::ScopedOverride settings_{env::Values{{"ORV_KLINE_DATA_COS_ENABLED", "off"},
                                            {"ORV_USE_DATA_SERVER_PACKAGES", std::nullopt},
                                            {"ORV_DATA_SERVER_MANIFEST_PATH", std::nullopt}}};
  const std::uint64_t reads_on_io_before_;
  std::map<std::string, Package> packages_;
  test::FakeHttpServer data_service_;
};

// The bytes of served native minute bars and of the report of bars that are
// not served, pinned as written today: rounding at four decimals and of whole
// volumes, halves, negative zeros, absent members, repaired extremes, the
// turnover from the answer's share timeline, and a value of 1e11 or more.
TEST_F(AsharePackagesTest, NativeMinuteRepliesAndReportsAreWrittenAsPinned) {
  const int64_t t = kJune4th2026 + 91 * 60;  // 09:31 China time
  const json rows = json::array({
      {{"t", t}, {"o", 10.12345}, {"h", 10.5}, {"l", 9.99995}, {"c", 10.00004}, {"v", 1234.5}, {"a", 12345.678901}},
      {{"t", t + 60}, {"o", 10.2}, {"h", 10.19}, {"l", 10.0}, {"c", 10.18}, {"v", 0.4}, {"a", -0.00004}},
      {{"t", t + 120}, {"o", 10.1}, {"h", 10.3}, {"l", 10.0}, {"c", 10.2}, {"v", 100}},
      {{"t", t + 180}, {"o", 1234567.123456}, {"h", 1234567.5}, {"l", 1234567.0}, {"c", 1234567.25}, {"v", 99.5},
       {"a", 1000000000.123456}},
      {{"t", t + 240}, {"o", 0.00005}, {"h", 0.0001}, {"l", 0.00004}, {"c", 0.00006}, {"v", 1e6}, {"a", 5.55555}},
      {{"t", t + 300}, {"o", 10}, {"h", 10}, {"l", 10}, {"c", 10}, {"v", 2.5}, {"a", 25}},
  });
  json large = rows;
  large[5]["a"] = 123456789012.345678;
  json unservable = rows;
  unservable[2].erase("o");
  json unservable_large = large;
  unservable_large[2].erase("o");
  struct Case {
    const char* name;
    json rows;
    bool served;
    const char* text;  // the served reply, or the logged report of bars not served
  };
  const Case cases[] = {
      {"served", rows, true,
       R"({"a":[12345.6789,-0.0,null,1000000000.1235,5.5556,25.0],"c":[10.0,10.18,10.2,1234567.25,0.0001,10.0],"h":[10.5,10.2,10.3,1234567.5,0.0001,10.0],"l":[10.0,10.0,10.0,1234567.0,0.0,10.0],"o":[10.1235,10.2,10.1,1234567.1235,0.0001,10.0],"s":"ok","t":[1780536660,1780536720,1780536780,1780536840,1780536900,1780536960],"turnover":[0.1,0.0,0.0081,0.0081,81.0001,0.0002],"v":[1235.0,0.0,100.0,100.0,1000000.0,3.0]})"},
      {"served with a large amount", large, true,
       R"({"a":[12345.6789,-0.0,null,1000000000.1235,5.5556,123456789012.3457],"c":[10.0,10.18,10.2,1234567.25,0.0001,10.0],"h":[10.5,10.2,10.3,1234567.5,0.0001,10.0],"l":[10.0,10.0,10.0,1234567.0,0.0,10.0],"o":[10.1235,10.2,10.1,1234567.1235,0.0001,10.0],"s":"ok","t":[1780536660,1780536720,1780536780,1780536840,1780536900,1780536960],"turnover":[0.1,0.0,0.0081,0.0081,81.0001,0.0002],"v":[1235.0,0.0,100.0,100.0,1000000.0,3.0]})"},
      {"not served", unservable, false,
       R"({"duplicate_count":0,"errmsg":null,"field_lengths":{"a":6,"c":6,"h":6,"l":6,"o":6,"t":6,"turnover":6,"v":6},"first_ts":1780536660,"invalid_ohlc_count":0,"last_ts":1780536960,"mandatory_lengths_equal":true,"negative_volume_count":0,"next_time":null,"null_price_count":1,"outside_requested_window":0,"parse_ok":true,"rows":6,"signature":"f2a5476bd9e1891a","sorted":true,"status":"ok","valid_ohlc":true,"validation_errors":["null_ohlc_values"]})"},
      {"not served with a large amount", unservable_large, false,
       R"({"duplicate_count":0,"errmsg":null,"field_lengths":{"a":6,"c":6,"h":6,"l":6,"o":6,"t":6,"turnover":6,"v":6},"first_ts":1780536660,"invalid_ohlc_count":0,"last_ts":1780536960,"mandatory_lengths_equal":true,"negative_volume_count":0,"next_time":null,"null_price_count":1,"outside_requested_window":0,"parse_ok":true,"rows":6,"signature":"0a07b73e806cf1a6","sorted":true,"status":"ok","valid_ohlc":true,"validation_errors":["null_ohlc_values"]})"},
  };
  const std::string query = "symbol=600000&resolution=1&price_mode=unadjusted&countback=6&from=" +
                            std::to_string(kJune4th2026) + "&to=" + std::to_string(kJune4th2026 + kDay);
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer_value = native_answer(c.rows);
    answer_value["detail"]["outstanding_share_timeline"] =
        json::array({{{"date", "2020-01-02"}, {"outstanding_share", 1234567.0}}});
    answer(answer_value);
    const auto r = get(query);
    const auto lines = events(++logged);
    ASSERT_EQ(lines.size(), logged);
    const json& line = lines.back();
    if (c.served) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, c.text);
    } else {
      ASSERT_EQ(line.value("reason", ""), "pytdx_candidate_not_servable") << line.dump();
      EXPECT_EQ(line["source_diagnostics"]["candidate_summary"].dump(), c.text);
    }
  }
}

TEST_F(AsharePackagesTest, LastYearIsServedFromThePackage) {
  publish("600000", hourly_rows({kMarch3rd2025, kMarch3rd2025 + kDay}));
  auto r = get("symbol=600000&resolution=60&price_mode=unadjusted&from=1740900000&to=1741060000&countback=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-server-package");
  json body = json::parse(r.body);
  EXPECT_EQ(body["s"], "ok") << r.body;
  // The window's six hourly bars (from and to are given, so countback does not cut).
  ASSERT_EQ(body["t"].size(), 6u) << r.body;
  EXPECT_EQ(body["t"][0], kMarch3rd2025 + 9000);
  EXPECT_EQ(body["t"][5], kMarch3rd2025 + kDay + 12600);
  EXPECT_EQ(body["c"][0], 1.5);

  auto lines = events(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["engine"], "inproc-server-package");
  EXPECT_EQ(lines[0]["reason"], "server_package_known_tdx_miss");
  for (const auto& request : sidecar_.requests()) EXPECT_NE(request.target.rfind("/history?", 0), 0u) << request.target;
}

TEST_F(AsharePackagesTest, ShortNativeHistoryIsBackfilledFromThePackage) {
  // A historical two-hour request reaching back into last year: the sidecar's
  // hourly bars begin in March, more than 30 days after `from`.
  script([](size_t) { return native_answer(native_hourly({kMarch2nd2026, kMarch2nd2026 + kDay})); });
  const std::string window = "&from=" + std::to_string(kDecember30th2025) + "&to=" +
                             std::to_string(kMarch2nd2026 + 2 * kDay) + "&countback=4";
  // The package reaches back before `from`, so it covers the whole window.
  publish("600010", hourly_rows({kDecember30th2025 - kDay, kDecember30th2025, kDecember30th2025 + kDay, kMarch2nd2026,
                                 kMarch2nd2026 + kDay},
                                1.8));
  auto backfilled = get("symbol=600010&resolution=120&price_mode=unadjusted" + window);
  ASSERT_EQ(backfilled.status, 200) << backfilled.body;
  EXPECT_EQ(header(backfilled, "x-orvanta-history-engine"), "inproc-server-package");
  json body = json::parse(backfilled.body);
  ASSERT_EQ(body["s"], "ok") << backfilled.body;
  EXPECT_EQ(body["t"].size(), 8u) << backfilled.body;  // two bars a day over the window's four days
  EXPECT_EQ(body["t"][0], kDecember30th2025 + 12600);
  EXPECT_EQ(body["c"][0], 1.8);

  // No package for this symbol: the native payload is served as it is.
  auto native = get("symbol=600011&resolution=120&price_mode=unadjusted" + window);
  ASSERT_EQ(native.status, 200) << native.body;
  EXPECT_EQ(header(native, "x-orvanta-history-engine"), "inproc-pytdx-native");
  EXPECT_EQ(json::parse(native.body)["t"].size(), 4u) << native.body;

  // An hourly request whose native payload has bars asks for no package.
  auto hourly = get("symbol=600010&resolution=60&price_mode=unadjusted" + window);
  EXPECT_EQ(header(hourly, "x-orvanta-history-engine"), "inproc-pytdx-native");

  EXPECT_EQ(reasons(3), (std::vector<std::string>{"server_package_tdx_short_or_miss",
                                                   "user_history_disk_cache_removed",
                                                   "user_history_disk_cache_removed"}));
}

TEST_F(AsharePackagesTest, PackagesServeAfterTheSidecarFails) {
  // This year's history, historical: no packages-only answer and no live
  // tail; the sidecar has nothing, so the package serves.
  publish("600020", hourly_rows({kMarch2nd2026, kMarch2nd2026 + kDay}));
  auto r = get("symbol=600020&resolution=60&price_mode=unadjusted&from=" + std::to_string(kMarch2nd2026) +
               "&to=" + std::to_string(kMarch2nd2026 + 2 * kDay) + "&countback=8");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-server-package");
  EXPECT_EQ(header(r, "x-orvanta-history-validation"), "inproc-independent-self-check");
  EXPECT_EQ(json::parse(r.body)["t"].size(), 8u) << r.body;
  EXPECT_EQ(capability_calls(), 2u);  // the orchestrator's one attempt, then the package attempt's events
  // One line, which says why the sidecar's history was not served.
  EXPECT_EQ(reasons(1), (std::vector<std::string>{"server_package_after_pytdx_unavailable"}));
  EXPECT_EQ(events(1)[0]["source_diagnostics"]["candidate_error"], "pytdx_sidecar_empty");
}

TEST_F(AsharePackagesTest, LiveTailJoinsThePackageWithTheNativeBars) {
  // The orchestrator's three live attempts find nothing; the tail's own call
  // (the fourth) gets this week's bars, which complete the package of last week.
  script([](size_t call) {
    if (call != 4) return native_answer(json::array());
    return native_answer(native_hourly({kJune4th2026 + 4 * kDay, kJune4th2026 + 5 * kDay}, 3.5));
  });
  publish("600030", hourly_rows({kJune4th2026, kJune4th2026 + kDay}));
  auto r = get("symbol=600030&resolution=60&price_mode=unadjusted&countback=8&to=" + std::to_string(kAshareNow));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-server-package-native-tail");
  json body = json::parse(r.body);
  // A live minute request keeps at least its minimum countback: all 16 bars.
  ASSERT_EQ(body["t"].size(), 16u) << r.body;
  EXPECT_EQ(body["c"][7], 1.5);  // package bars of 4 and 5 June first
  EXPECT_EQ(body["c"][8], 3.5);  // then the sidecar's of 8 and 9 June
  EXPECT_EQ(body["t"][15], kJune4th2026 + 5 * kDay + 25200);
  EXPECT_EQ(pause_ms(), (std::vector<int64_t>{160, 320}));

  // A package that starts after `to`: the tail answers no data.
  publish("600031", hourly_rows({kJune4th2026 + 6 * kDay}));
  auto early = get("symbol=600031&resolution=60&price_mode=unadjusted&countback=8&to=" + std::to_string(kAshareNow - 3600));
  ASSERT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(early.body, R"({"noData":true,"s":"no_data"})");
  EXPECT_EQ(header(early, "x-orvanta-history-engine"), "inproc-server-package-native-tail");

  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "inproc-server-package-native-tail");
  EXPECT_EQ(lines[0]["reason"], "server_package_native_tail_after_pytdx_unavailable");
  EXPECT_EQ(lines[0]["rows"], 16);
  EXPECT_EQ(lines[1]["reason"], "server_package_native_tail_after_pytdx_unavailable");
}

TEST_F(AsharePackagesTest, FixedYearMinutesRepairA240MinuteSeries) {
  // The sidecar's hourly history starts on the last trading day of 2025, long
  // after the listing; the package's hourly bars of 2025 meet it at 15:00.
  const int64_t dec31 = kDecember30th2025 + kDay;
  script([=](size_t) {
    return native_answer(native_hourly({dec31, kJune4th2026 + 4 * kDay, kJune4th2026 + 5 * kDay}));
  });
  publish("600040", hourly_rows({kDecember30th2025, dec31}));
  auto r = get("symbol=600040&resolution=240&price_mode=unadjusted&countback=300");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-ashare-fixed-year-minutes");
  json body = json::parse(r.body);
  ASSERT_EQ(body["s"], "ok") << r.body;
  EXPECT_EQ(body["t"].size(), 4u) << r.body;  // one bar a day: 30 and 31 December, 8 and 9 June

  // A package whose seam bar closes 40 % higher does not join.
  publish("600041", hourly_rows({kDecember30th2025, dec31}, 2.1));
  auto mismatch = get("symbol=600041&resolution=240&price_mode=unadjusted&countback=300");
  EXPECT_EQ(mismatch.status, 502) << mismatch.body;
  EXPECT_EQ(capability_calls(), 2u);  // a seam mismatch is not retried

  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "inproc-ashare-fixed-year-minutes");
  EXPECT_EQ(lines[0]["reason"], "fixed_year_2026_60m_to_240");
  EXPECT_EQ(lines[0]["source_diagnostics"]["fixed_year_minute_recovery"], true);
  EXPECT_EQ(lines[0]["source_diagnostics"]["fixed_year_minute_cutover"], 1767196800);
  EXPECT_EQ(lines[1]["reason"], "pytdx_candidate_not_servable");
  EXPECT_EQ(lines[1]["source_diagnostics"]["candidate_error"], "fixed_year_minute_seam_values_mismatch");
  EXPECT_EQ(lines[1]["source_diagnostics"]["source_capabilities"]["fixed_year_minute_recovery"], false);
}

TEST_F(AsharePackagesTest, ExtendedIndexIsServedByTheOrchestratorAlone) {
  test::write_plain_file(data_.path() / "backend/data/tdx_exhq_index_catalog.json",
                         R"({"rows": [{"symbol": "ZZ.H30597", "security_type": "index", "source": "tdx_exhq"}]})");
  market::market_catalog_slot().clear();
  const int64_t to = kAshareNow - 2 * kDay;
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(to - 9 * kDay, 10)}}}});
  auto served = get("symbol=ZZ.H30597&resolution=1D&countback=5&to=" + std::to_string(to));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(header(served, "x-orvanta-history-engine"), "inproc-tdx-exhq-index");
  EXPECT_EQ(header(served, "x-orvanta-history-validation"), "inproc-independent-self-check");
  EXPECT_EQ(json::parse(served.body)["t"].size(), 10u);

  answer({{"s", "ok"}, {"detail", json::object()}});
  auto failed = get("symbol=ZZ.H30597&resolution=1D&countback=5&to=" + std::to_string(to));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"errmsg":"extended index source unavailable","s":"error"})");
  EXPECT_EQ(header(failed, "x-orvanta-history-engine"), "inproc-tdx-exhq-index");
  EXPECT_EQ(header(failed, "x-orvanta-user-history-cache"), "removed");
  EXPECT_EQ(failed.header("x-orvanta-history-validation"), nullptr);
  EXPECT_EQ(capability_calls(), 2u);  // historical: no retry
  EXPECT_TRUE(data_service_.requests().empty());

  auto lines = events(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["engine"], "inproc-tdx-exhq-index");
  EXPECT_EQ(lines[0]["status"], "served");
  EXPECT_EQ(lines[0]["reason"], "isolated_exhq_index_source");
  EXPECT_EQ(lines[1]["status"], "unavailable");
  EXPECT_EQ(lines[1]["reason"], "exhq_index_candidate_not_servable");
  EXPECT_EQ(lines[1]["source_diagnostics"]["candidate_error"], "pytdx_sidecar_empty");
}

// A forward-adjusted package request: the hourly bars before the event are
// adjusted; the shadow route then builds weekly bars from the same package's
// daily bars, adjusted before they are resampled.
// An extended-market index scrolled back to where its history begins: the
// window holding the first bars answers them with nextTime at the first one,
// an earlier window of a source that says it is exhausted answers no data.
TEST_F(AsharePackagesTest, ExtendedIndexWindowsWhereItsHistoryBegins) {
  test::write_plain_file(data_.path() / "backend/data/tdx_exhq_index_catalog.json",
                         R"({"rows": [{"symbol": "ZZ.H30598", "security_type": "index", "source": "tdx_exhq"}]})");
  market::market_catalog_slot().clear();
  const int64_t first = kAshareNow - 30 * kDay;
  const std::string index = "symbol=ZZ.H30598&resolution=1D&countback=300";
  answer({{"s", "ok"},
          {"detail", {{"native_history_bars", daily_rows(first, 5)}}},
          {"pytdx", {{"native_history_source_exhausted", false}}}});
  auto r = get(index + "&from=" + std::to_string(first - 100 * kDay) + "&to=" + std::to_string(first + 10 * kDay));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-tdx-exhq-index");
  json body = json::parse(r.body);
  EXPECT_EQ(body["t"].size(), 5u) << r.body;
  EXPECT_EQ(body["nextTime"], first) << r.body;

  answer({{"s", "ok"},
          {"detail", {{"native_history_bars", json::array()}}},
          {"pytdx", {{"native_history_source_exhausted", true}}}});
  r = get(index + "&from=" + std::to_string(first - 200 * kDay) + "&to=" + std::to_string(first - 100 * kDay));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["s"], "no_data") << r.body;
  EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-tdx-exhq-index");
  EXPECT_EQ(reasons(2), (std::vector<std::string>{"pytdx_history_exhausted", "pytdx_history_exhausted"}));
}

TEST_F(AsharePackagesTest, ForwardAdjustedPackageBarsAndTheirWeeklyResample) {
  std::vector<history::testing::PackageRow> rows = hourly_rows({kMarch3rd2025, kMarch3rd2025 + kDay});
  for (int64_t week : {kMarch3rd2025, kMarch3rd2025 + 7 * kDay})
    for (int64_t day = 0; day < 5; ++day) rows.push_back({"1D", week + day * kDay, 1, 2, 0.5, 1.5});
  publish("600060", rows);
  // One event on Tuesday 4 March and one on Monday 10 March.
  answer({{"s", "ok"},
          {"detail",
           {{"qfq_events", {{{"ex_ts", kMarch3rd2025 + kDay}, {"ratio", 2}, {"adjustment", 0}},
                            {{"ex_ts", kMarch3rd2025 + 7 * kDay}, {"ratio", 1.5}, {"adjustment", 0}}}}}}});

  auto hourly = get("symbol=600060&resolution=60&price_mode=qfq&from=1740900000&to=1741060000&countback=3");
  ASSERT_EQ(hourly.status, 200) << hourly.body;
  EXPECT_EQ(header(hourly, "x-orvanta-history-engine"), "inproc-server-package");
  json body = json::parse(hourly.body);
  ASSERT_EQ(body["t"].size(), 6u) << hourly.body;
  // 3 March's four bars are before both events (÷ 3); 4 March's two only before the second (÷ 1.5).
  const double closes[] = {0.5, 0.5, 0.5, 0.5, 1.0, 1.0};
  for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(body["c"][i].get<double>(), closes[i]) << i;
  EXPECT_DOUBLE_EQ(body["h"][0].get<double>(), 0.6667);  // 2 ÷ 3, to four decimals
  EXPECT_EQ(body["v"][0], 100);
  EXPECT_EQ(reasons(1), (std::vector<std::string>{"server_package_known_tdx_miss"}));
  // The package attempt asked the sidecar for the events.
  auto asked = sidecar_.requests();
  ASSERT_FALSE(asked.empty());
  const std::string& target = asked.back().target;
  EXPECT_EQ(history::query_param(target.substr(target.find('?') + 1), "include_qfq_events"), "1") << target;

  // The weekly shadow of the cached package: the two weeks from the daily bars,
  // each adjusted first (the first week's Monday by both events).
  test::HttpTestClient client(server_.port());
  auto weekly = client.request("GET",
                               "/history/inproc-shadow?symbol=600060&resolution=1W&price_mode=qfq&countback=2"
                               "&inproc_shadow_source=server_package&from=" +
                                   std::to_string(kMarch3rd2025) + "&to=" + std::to_string(kMarch3rd2025 + 12 * kDay),
                               {{"x-orvanta-local-history-token", kAshareToken}});
  ASSERT_EQ(weekly.status, 200) << weekly.body;
  json shadow = json::parse(weekly.body);
  EXPECT_EQ(shadow["inproc_shadow"]["source"], "server_package_arrow_daily_qfq_resampled_shadow") << weekly.body;
  EXPECT_EQ(shadow["inproc_shadow"]["error"], nullptr) << weekly.body;
  EXPECT_EQ(shadow["inproc_shadow"]["qfq_event_count"], 2);
  ASSERT_EQ(shadow["payload"]["c"].size(), 2u) << weekly.body;
  EXPECT_DOUBLE_EQ(shadow["payload"]["c"][0].get<double>(), 1.0);  // Friday 7 March: ÷ 1.5
  EXPECT_DOUBLE_EQ(shadow["payload"]["c"][1].get<double>(), 1.5);  // after both events
  EXPECT_DOUBLE_EQ(shadow["payload"]["h"][0].get<double>(), 1.3333);  // Tuesday to Friday's highs ÷ 1.5
  EXPECT_DOUBLE_EQ(shadow["payload"]["l"][0].get<double>(), 0.1667);  // Monday's low ÷ 3
}

// Weekly and monthly index requests are asked of the sidecar at "1W" or "1M"
// with the widened countback, and the diagnostics name both resolutions; a
// stock at two weeks is asked for daily bars.
TEST_F(AsharePackagesTest, WeeklyAndMonthlyIndexRequestsAskForWeeksOrMonths) {
  test::write_plain_file(data_.path() / "backend/data/tdx_exhq_index_catalog.json",
                         R"({"rows": [{"symbol": "ZZ.H30597", "security_type": "index", "source": "tdx_exhq"}]})");
  market::market_catalog_slot().clear();
  const int64_t friday = kJune4th2026 + kDay;
  const int64_t to = friday + 2 * kDay;  // the Sunday after
  json weeks = json::array();
  for (int i = 0; i < 40; ++i)  // Fridays, at 15:00 China time
    weeks.push_back({{"t", friday - (39 - i) * 7 * kDay + 25200}, {"o", 10 + i}, {"h", 11 + i}, {"l", 9 + i},
                     {"c", 10 + i}, {"v", 100}, {"a", 1000.0}});
  answer(native_answer(weeks));
  // The rewrite's countback is (max(effective countback, 1) + 1) x N; the
  // sidecar query then has the rewritten resolution's own floor (120 weekly
  // bars, 80 monthly).
  struct Case {
    std::string symbol, resolution;
    int countback;
    const char* asked_resolution;
    int64_t asked_countback;
    bool rewritten;
  } cases[] = {{"ZZ.H30597", "2W", 5, "1W", 120, true},     // 12, below the weekly floor
               {"ZZ.H30597", "3W", 50, "1W", 153, true},    // (50 + 1) x 3
               {"ZZ.H30597", "6M", 20, "1M", 126, true},    // (20 + 1) x 6
               {"ZZ.H30597", "1W", 5, "1W", 121, true},     // effective countback 120, plus one
               {"600070", "2W", 5, "1D", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.resolution);
    const size_t before = sidecar_.requests().size();
    auto r = get("symbol=" + c.symbol + "&resolution=" + c.resolution + "&countback=" + std::to_string(c.countback) +
                 "&price_mode=unadjusted&to=" + std::to_string(to));
    auto asked = sidecar_.requests();
    ASSERT_GT(asked.size(), before);
    const std::string& target = asked.back().target;
    ASSERT_TRUE(target.starts_with("/history/shadow/source-capabilities?")) << target;
    const std::string query = target.substr(target.find('?') + 1);
    EXPECT_EQ(history::query_param(query, "resolution"), c.asked_resolution) << target;
    if (c.asked_countback >= 0) {
      EXPECT_EQ(history::query_param(query, "countback"), std::to_string(c.asked_countback)) << target;
    }
    if (c.resolution == "2W" && c.rewritten) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-tdx-exhq-index");
      // Two-week bars from the weekly rows: the last one closes with the last week.
      json body = json::parse(r.body);
      ASSERT_EQ(body["s"], "ok") << r.body;
      EXPECT_EQ(body["c"].back(), 49) << r.body;
      EXPECT_LT(body["t"].size(), 40u) << r.body;
    }
  }
  auto lines = events(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A served line carries the diagnostics, a rejected one its rejection object.
    const json d = lines[i].value("source_diagnostics", json::object());
    const json diagnostics = d.is_object() && d.contains("source_capabilities") ? d["source_capabilities"] : d;
    ASSERT_TRUE(diagnostics.is_object()) << lines[i].dump();
    if (cases[i].rewritten) {
      EXPECT_EQ(diagnostics["native_history_base_resolution"], cases[i].asked_resolution) << lines[i].dump();
      EXPECT_EQ(diagnostics["native_history_target_resolution"], cases[i].resolution) << lines[i].dump();
    } else {
      EXPECT_FALSE(diagnostics.contains("native_history_base_resolution")) << lines[i].dump();
    }
  }
}

// A stock whose answer holds no share timeline takes its float shares from
// the fundamentals file, which is looked up on the blocking pool.
TEST_F(AsharePackagesTest, FundamentalsFallbackIsReadOffTheIoThreads) {
  env::ScopedOverride no_env({{"ORV_MARKET_FUNDAMENTALS_PATH", std::nullopt}});
  json rows = json::array({{{"stock_code", "600105"}, {"exchange", "SSE"}, {"float_shares", 1e6}}});
  test::write_gz_file(test::market_cache_file(data_.path(), "market-fundamentals.json.gz"),
                      json{{"rows", rows}}.dump());
  const std::uint64_t before = history::testing::fundamentals_reads_on_io_threads();
  answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(kAshareNow - 9 * kDay, 10)}}}});
  auto r = get("symbol=600105&resolution=1D&countback=10&price_mode=unadjusted");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["turnover"][0], 0.1) << r.body;  // 1000 of 1e6 shares
  EXPECT_EQ(history::testing::fundamentals_reads_on_io_threads(), before);
  // Every line of the request is on disk before the folder goes: the request's
  // own, after the fallback's (logged once per symbol in the process).
  submit_runtime_log(shared_runtime_log_writer(), logs_.path(), history::kHistoryRequestLogFile,
                     {{"event", "fundamentals-test-marker"}});
  auto lines = test::jsonl_until(logs_.path() / std::string(history::kHistoryRequestLogFile), "event",
                                 "fundamentals-test-marker");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["reason"], "user_history_disk_cache_removed");
  for (const json& line : lines)
    if (line.value("event", "") == "history.outstanding_share_fallback") EXPECT_EQ(line["fundamentals_key"], "SH:600105");
}

// The catalog's listing date excuses a daily series that starts inside the
// window; a date that is not eight digits or not a real day gives no listing
// time, so the short series is history exhausted, which answers the same bars.
TEST_F(AsharePackagesTest, CatalogListingDatesExcuseShortHistory) {
  constexpr int64_t kApril3rd1991 = 670636800;
  constexpr int64_t kMarch1st2024 = 1709251200;
  struct Case {
    const char* symbol;
    const char* list_date;
    int64_t first;  // the sidecar's first daily bar
    bool excused;
  } cases[] = {{"600100", "1991-04-03", kApril3rd1991, true},
               {"600101", "19910403", kApril3rd1991, true},
               {"600102", "910403", kApril3rd1991, false},
               {"600103", "20240230", kMarch1st2024, false},  // not a day: not read as 1 March
               {"600104", "2024-03-01", kMarch1st2024, true}};
  json rows = test::synthetic_universe_rows(1400, 0, 0, "ld");
  for (json& row : rows)
    for (const Case& c : cases)
      if (row["symbol"] == c.symbol) row["list_date"] = c.list_date;
  test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"), json{{"rows", rows}}.dump());
  market::market_catalog_slot().clear();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_date);
    answer({{"s", "ok"}, {"detail", {{"native_history_bars", daily_rows(c.first, 10)}}}});
    const int64_t to = c.first + 9 * kDay;
    auto r = get(std::string("symbol=") + c.symbol + "&resolution=1D&countback=10&price_mode=unadjusted&from=" +
                 std::to_string(c.first - 100 * kDay) + "&to=" + std::to_string(to));
    ASSERT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    EXPECT_EQ(body["s"], "ok") << r.body;
    EXPECT_EQ(body["t"].size(), 10u);
    EXPECT_EQ(body["nextTime"], c.first) << r.body;
  }
  // A short series without a listing time is not the engine's answer but
  // the exhausted history's.
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.excused ? "user_history_disk_cache_removed" : "pytdx_history_exhausted");
  EXPECT_EQ(reasons(want.size()), want);
}

// A chart scrolling back over a stock listed in 1999 whose source history
// begins on 4 January 2022. The sidecar sends its whole series, or (as a TDX
// source does) the bars up to the request's `to`; it says its source is
// exhausted, or says nothing. Every window that holds the first bars answers
// them with `nextTime` at the first one; a window before them is no_data,
// pointing at the first bar once it is known; each request writes one line.
TEST_F(AsharePackagesTest, AChartScrollingBackReachesTheFirstBars) {
  constexpr int64_t kFirstBar = 1641254400;       // 2022-01-04 00:00 UTC
  constexpr int64_t kNewYear2022 = 1640995200;    // 2022-01-01
  constexpr int64_t kJune19th2022 = 1655596800;
  constexpr int64_t kJuly1st2021 = 1625097600;
  constexpr int bars_in_first_window = 167;       // one a day from 4 January to 19 June
  struct Case {
    const char* symbol;
    bool whole_series;
    bool exhausted;
    bool first_window_first;  // the window holding the first bars is asked for before the earlier one
  } cases[] = {{"600950", true, false, true},   {"600951", false, false, true}, {"600952", true, true, true},
               {"600953", false, true, true},   {"600954", false, false, false}, {"600955", false, true, false}};
  json universe = test::synthetic_universe_rows(1400, 0, 0, "sb");
  for (json& row : universe)
    for (const Case& c : cases)
      if (row["symbol"] == c.symbol) row["list_date"] = "19991110";
  test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"),
                      json{{"rows", universe}}.dump());
  market::market_catalog_slot().clear();
  const json series = daily_rows(kFirstBar, 1200);
  std::map<std::string, const Case*> by_symbol;
  for (const Case& c : cases) by_symbol[c.symbol] = &c;
  script_requests([&](const FakeRequest& r) {
    const std::string query = r.target.substr(r.target.find('?') + 1);
    const Case& c = *by_symbol.at(history::query_param(query, "symbol").value_or(""));
    json sent = json::array();
    const int64_t to = history::query_param_i64(query, "to").value_or(0);
    const int64_t countback = history::query_param_i64(query, "countback").value_or(0);
    for (const json& row : series)
      if (c.whole_series || row["t"].get<int64_t>() <= to) sent.push_back(row);
    if (!c.whole_series && countback > 0 && static_cast<int64_t>(sent.size()) > countback)
      sent.erase(sent.begin(), sent.end() - countback);
    return json{{"s", "ok"},
                {"detail", {{"native_history_bars", sent}}},
                {"pytdx", {{"native_history_source_exhausted", c.exhausted}, {"native_history_error", nullptr}}}};
  });

  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const std::string series_query = std::string("symbol=") + c.symbol + "&resolution=1D&price_mode=unadjusted";
    // One request of the window; its body once it answered 200 from the engine.
    auto ask = [&](int64_t from, int64_t to, const char* tag) {
      ++requests;
      auto r = get(series_query + "&from=" + std::to_string(from) + "&to=" + std::to_string(to) +
                   "&countback=300&request_id=" + c.symbol + tag);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(header(r, "x-orvanta-history-engine"), "inproc-pytdx-native");
      return json::parse(r.body, nullptr, false);
    };
    auto first_window = [&] {
      json body = ask(kNewYear2022, kJune19th2022, "-first");
      ASSERT_EQ(body["s"], "ok") << body;
      ASSERT_EQ(body["t"].size(), static_cast<size_t>(bars_in_first_window)) << body;
      EXPECT_EQ(body["t"][0], kFirstBar);
      EXPECT_EQ(body["nextTime"], kFirstBar) << body;
    };
    auto earlier_window = [&](bool first_bar_known) {
      json body = ask(kJuly1st2021, kNewYear2022, "-earlier");
      EXPECT_EQ(body["s"], "no_data") << body;
      EXPECT_FALSE(body.contains("t")) << body;
      if (first_bar_known) {
        EXPECT_EQ(body["nextTime"], kFirstBar) << body;
      } else {
        EXPECT_FALSE(body.contains("nextTime")) << body;
      }
    };
    if (c.first_window_first) {
      first_window();
      earlier_window(true);
    } else {
      // Asked first, the earlier window gets no bars from the source and
      // nothing is known yet of where they start.
      earlier_window(false);
    }
  }
  // One history.formal line per request.
  submit_runtime_log(shared_runtime_log_writer(), logs_.path(), history::kHistoryRequestLogFile,
                     {{"event", "scroll-test-marker"}});
  auto lines = test::jsonl_until(logs_.path() / std::string(history::kHistoryRequestLogFile), "event",
                                 "scroll-test-marker");
  std::map<std::string, int> per_request;
  for (const json& line : lines)
    if (line.value("event", "") == "history.formal") ++per_request[line["request_id"].get<std::string>()];
  EXPECT_EQ(per_request.size(), requests);
  for (const auto& [id, count] : per_request) EXPECT_EQ(count, 1) << id;
}

// A past window for which the sidecar sends no bars is no data only when the
// sidecar answered and holds no history there: its source is exhausted, or the
// stock is listed before the window. A failed answer, an error of the native
// history, or an unlisted code saying nothing stays not servable.
TEST_F(AsharePackagesTest, AnEmptyAnswerIsNoDataOnlyFromASidecarWithoutHistoryThere) {
  const json no_bars = {{"s", "ok"}, {"detail", {{"native_history_bars", json::array()}}}};
  json failed_native = no_bars;
  failed_native["pytdx"] = {{"native_history_error", "tdx read timed out"}};
  json exhausted = no_bars;
  exhausted["pytdx"] = {{"native_history_source_exhausted", true}};
  struct Case {
    const char* symbol;  // 6009xx are listed stocks, 605999 is not in the catalog
    json answer;
    int status;
  } cases[] = {
      {"600960", no_bars, 200},
      {"600961", exhausted, 200},
      {"600962", failed_native, 502},
      {"600963", {{"s", "error"}, {"errmsg", "source capabilities unavailable: unhealthy"}}, 502},
      {"605999", no_bars, 502},
      {"605999", exhausted, 200},
  };
  const std::string window = "&resolution=1D&price_mode=unadjusted&countback=300&from=1625097600&to=1640995200";
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.answer.dump());
    answer(c.answer);
    auto r = get(std::string("symbol=") + c.symbol + window);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.status == 200 ? R"({"noData":true,"s":"no_data"})"
                                      : R"({"errmsg":"pytdx candidate not servable","s":"error"})");
    want.push_back(c.status == 200 ? "pytdx_history_exhausted" : "pytdx_candidate_not_servable");
  }
  EXPECT_EQ(reasons(want.size()), want);
}

}  // namespace
}  // namespace orv
