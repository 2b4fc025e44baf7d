// GET /history end to end for 10,000 one-minute A-share bars: the real router
// of the service (build_router) on a loopback port in this process, in front
// of a loopback fake sidecar whose source-capabilities answer holds the bars.
// The request is historical (from/to in the past), so the engine asks the
// sidecar once and serves the native bars with turnover.
// - BM_HistoryWarm: repeated requests over one kept-alive connection to one
//   service; per-request wall time, with p50/p90/p99 as counters, and the
//   process's minor page faults per request.
// - BM_HistoryColdFirstRequest: the first request of a freshly built service
//   state and server on a new connection, with the process-wide market catalog
//   emptied first so that the request loads it as a first request does.
//   `setup_ms` is the building of state, router and server (not in the time).
// References in the same run:
// - BM_ReferenceSidecarFetch: the same capabilities answer fetched straight
//   from the fake sidecar with the same test client over a kept-alive connection;
// - BM_ReferenceServiceClientFetch: the same fetch through the service's own
//   outbound client (libcurl), as the engine makes it;
// - BM_ReferenceJsonParseDump: nlohmann-json parsing the answer's text and
//   dumping the value again, the least any generic reader of that answer does.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http_client.hpp"
#include "bench_main.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/state.hpp"
#include "platform/outbound_http.hpp"
#include "bench_timing.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;
using bench::Clock;
using bench::ms_between;
using bench::report_percentiles;

constexpr const char* kToken = "aGlzdG9yeS1yb3V0ZS1iZW5jaC10b2tlbg";
constexpr int64_t kBars = 10000;
constexpr int64_t kFirstDay = 1704153600;  // 2024-01-02 00:00 UTC, a Tuesday
constexpr size_t kServiceWorkers = 4;

// `n` one-minute bars over whole A-share sessions of weekdays (09:31-11:30 and
// 13:01-15:00 Beijing), prices on a 0.01 grid walking at random, whole lots.
struct BarFixture {
  json rows = json::array();
  int64_t from = kFirstDay;
  int64_t to = 0;
};

BarFixture make_bars(int64_t n) {
  BarFixture f;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> tick(-3, 3);
  std::uniform_int_distribution<int> lots(5, 4000);
  int64_t cents = 1034;
  int64_t made = 0;
  for (int64_t day = kFirstDay; made < n; day += 86400) {
    const int64_t weekday = (day / 86400 + 4) % 7;  // 0 Sunday
    if (weekday == 0 || weekday == 6) continue;
    for (int m = 0; m < 240 && made < n; ++m, ++made) {
      const int64_t minute = m < 120 ? 90 + m : 300 + (m - 120);  // minutes after 00:00 UTC
      const int64_t t = day + (minute + 1) * 60;
      const int64_t open = cents;
      cents = std::max<int64_t>(100, cents + tick(rng));
      const int64_t high = std::max(open, cents) + (tick(rng) > 1 ? 1 : 0);
      const int64_t low = std::min(open, cents) - (tick(rng) < -1 ? 1 : 0);
      const double volume = 100.0 * lots(rng);
      f.rows.push_back({{"t", t},
                      {"o", open / 100.0},
                      {"h", high / 100.0},
                      {"l", low / 100.0},
                      {"c", cents / 100.0},
                      {"v", volume},
                      {"a", std::round(volume * cents) / 100.0}});
      f.to = t;
    }
  }
  f.to += 3600;  // past the last bar, still long ago
  return f;
}

// What the sidecar answers: its stage timings, the native bars and the
// outstanding-share timeline that turnover is computed from.
std::string capabilities_answer(const BarFixture& bars) {
  json answer = {
      {"s", "ok"},
      {"_elapsed_ms", 41.7},
      {"request_class", "main_visible"},
      {"detail",
       {{"native_history_bars", bars.rows},
        {"outstanding_share_timeline",
         json::array({{{"date", "2023-06-30"}, {"outstanding_share", 2.9352e10}},
                      {{"date", "2024-01-31"}, {"outstanding_share", 2.9410e10}}})}}},
      {"pytdx",
       {{"source_capabilities_history_host_before", "127.0.0.1:7709"},
        {"source_capabilities_history_host_after", "127.0.0.1:7709"},
        {"outstanding_shares_included", true},
        {"outstanding_shares_elapsed_ms", 3.1},
        {"native_history_elapsed_ms", 37.9},
        {"native_history_rows", static_cast<int64_t>(bars.rows.size())},
        {"native_history_error", nullptr},
        {"native_history_source_exhausted", false},
        {"native_history_allow_parallel", true}}}};
  return answer.dump();
}

// The loopback fake of the Python sidecar and the data folder, shared by every
// service of the run.
struct Peers {
  BarFixture bars = make_bars(kBars);
  std::string answer = capabilities_answer(bars);
  std::atomic<size_t> capability_calls{0};
  test::FakeHttpServer server{[this](const test::FakeRequest& r) {
    if (r.target == "/health") return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, "{\"ok\":true}"};
    if (r.target.starts_with("/history/shadow/source-capabilities")) {
      capability_calls.fetch_add(1, std::memory_order_relaxed);
      return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, answer};
    }
    if (r.target.starts_with("/history/shadow/cancel")) return test::FakeReply{200, "", {}, "{}"};
    return test::FakeReply{404, "", {}, "{}"};
  }};
  // A data folder whose market universe lists 600000 as a Shanghai stock.
  test::TempDir data;

  Peers() {
    json universe = {{"rows", test::synthetic_universe_rows(1400, 200, 50, "bench")}};
    test::write_gz_file(test::market_cache_file(data.path(), "market-universe.json.gz"), universe.dump());
  }

  std::string history_target() const {
    return "/history?symbol=600000&resolution=1&from=" + std::to_string(bars.from) + "&to=" +
           std::to_string(bars.to) + "&countback=" + std::to_string(kBars) +
           "&request_class=main_visible&ov_local_history_token=" + kToken;
  }
  std::string capabilities_target() const {
    return "/history/shadow/source-capabilities?symbol=600000&detail=1&resolution=1&include_native_history=1&from=" +
           std::to_string(bars.from) + "&to=" + std::to_string(bars.to) + "&countback=" + std::to_string(kBars);
  }
};

Peers& peers() {
  static Peers s;
  return s;
}

// One service as the process builds it: state, the full router, a server.
struct Service {
  test::TempDir logs;
  AppStateHandle state;
  std::unique_ptr<test::LoopbackServer> server;

  explicit Service(Peers& sc) {
    server = std::make_unique<test::LoopbackServer>(
        [&](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(
              port, kToken, logs.path(), sc.data.path(), static_cast<uint16_t>(sc.server.port()));
          in.started_at = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
          state = make_app_state(std::move(in));
          return build_router(state);
        },
        kServiceWorkers);
  }
  std::uint16_t port() const { return server->port(); }
};

// Minor page faults of the whole process so far (service, client and fake
// sidecar all run in it): per request, the fresh pages the exchange touched.
long process_minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The reason a /history reply is not the 10,000 bars served natively, or empty.
std::string reply_problem(const test::HttpReply& r) {
  if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
  const std::string* engine = r.header("x-orvanta-history-engine");
  if (!engine || *engine != "inproc-pytdx-native") return "engine " + (engine ? *engine : std::string("none"));
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "body is not a JSON object";
  if (body.value("s", "") != "ok") return "s is not ok: " + r.body.substr(0, 200);
  for (const char* name : {"t", "o", "h", "l", "c", "v", "a", "turnover"})
    if (!body.contains(name) || !body[name].is_array() || body[name].size() != static_cast<size_t>(kBars))
      return std::string("member ") + name + " does not hold " + std::to_string(kBars) + " values";
  return {};
}

void BM_HistoryWarm(benchmark::State& st) {
  Peers& sc = peers();
  Service service(sc);
  test::HttpTestClient client(service.port());
  const std::string target = sc.history_target();
  // The first answer is checked in full; the later ones must match its length.
  const size_t calls_before = sc.capability_calls.load();
  test::HttpReply first = client.request("GET", target);
  if (std::string problem = reply_problem(first); !problem.empty()) {
    st.SkipWithError(problem.c_str());
    return;
  }
  if (sc.capability_calls.load() != calls_before + 1) {
    st.SkipWithError("the engine asked the sidecar more than once");
    return;
  }
  std::vector<double> samples;
  const long faults_before = process_minor_faults();
  for (auto _ : st) {
    const auto start = Clock::now();
    test::HttpReply r = client.request("GET", target);
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (r.status != 200 || r.body.size() != first.body.size()) {
      st.SkipWithError(reply_problem(r).c_str());
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  const long faults = process_minor_faults() - faults_before;
  st.counters["reply_bytes"] = static_cast<double>(first.body.size());
  st.counters["page_faults_per_request"] = static_cast<double>(faults) / static_cast<double>(st.iterations());
  report_percentiles(st, std::move(samples));
  st.SetItemsProcessed(st.iterations() * kBars);
}

void BM_HistoryColdFirstRequest(benchmark::State& st) {
  Peers& sc = peers();
  const std::string target = sc.history_target();
  std::vector<double> samples;
  double setup_ms = 0;
  for (auto _ : st) {
    market::market_catalog_slot().clear();
    const auto built = Clock::now();
    auto service = std::make_unique<Service>(sc);
    const auto start = Clock::now();
    test::HttpReply r;
    {
      test::HttpTestClient client(service->port());
      r = client.request("GET", target);
    }
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (std::string problem = reply_problem(r); !problem.empty()) {
      st.SkipWithError(problem.c_str());
      return;
    }
    samples.push_back(ms_between(start, end));
    setup_ms += ms_between(built, start);
    service.reset();
  }
  st.counters["setup_ms"] = setup_ms / static_cast<double>(std::max<int64_t>(st.iterations(), 1));
  report_percentiles(st, std::move(samples));
}

void BM_ReferenceSidecarFetch(benchmark::State& st) {
  Peers& sc = peers();
  test::HttpTestClient client(static_cast<std::uint16_t>(sc.server.port()));
  const std::string target = sc.capabilities_target();
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    test::HttpReply r = client.request("GET", target);
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (r.status != 200 || r.body.size() != sc.answer.size()) {
      st.SkipWithError("sidecar fetch failed");
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  st.counters["reply_bytes"] = static_cast<double>(sc.answer.size());
  report_percentiles(st, std::move(samples));
}

void BM_ReferenceServiceClientFetch(benchmark::State& st) {
  Peers& sc = peers();
  bench::run_service_client_get(st, sc.server.base_url() + sc.capabilities_target(), sc.answer.size(),
                                "sidecar fetch failed");
}

void BM_ReferenceJsonParseDump(benchmark::State& st) { bench::run_json_parse_dump(st, peers().answer); }

BENCHMARK(BM_HistoryWarm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_HistoryColdFirstRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(25);
BENCHMARK(BM_ReferenceSidecarFetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceServiceClientFetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceJsonParseDump)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
