// GET /history end to end for one-minute A-share bars: the real router
// of the service (build_router) on a loopback port in this process, in front
// of a loopback fake sidecar whose source-capabilities answer holds the bars.
// The request is historical (from/to in the past), so the engine asks the
// sidecar once and serves the native bars with turnover.
// - BM_HistoryWarm/N: repeated requests for N bars (1,000, 10,000, 100,000)
//   over one kept-alive connection to one service; per-request wall time, with
//   p50/p90/p99 as counters, and the process's minor page faults per request.
// - BM_HistoryColdFirstRequest: for 10,000 bars, the first request of a freshly built service
//   state and server on a new connection, with the process-wide market catalog
//   emptied first so that the request loads it as a first request does.
//   `setup_ms` is the building of state, router and server (not in the time).
// References in the same run, at the same bar counts:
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "bench_main.hpp"
#include "bench_timing.hpp"
#include "history_bars_fixture.hpp"
#include "platform/outbound_http.hpp"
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
constexpr int64_t kBars = 10000;  // the cold request and the client references
constexpr size_t kServiceWorkers = 4;

// The loopback fake of the Python sidecar and the data folder, shared by every
// service of the run.
struct Peers {
  bench::HistoryBarFixture bars;
  std::string answer;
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

  explicit Peers(int64_t n) : bars(bench::make_history_bars(n)), answer(bench::history_capabilities_answer(bars)) {
    json universe = {{"rows", test::synthetic_universe_rows(1400, 200, 50, "bench")}};
    test::write_gz_file(test::market_cache_file(data.path(), "market-universe.json.gz"), universe.dump());
  }

  int64_t bar_count() const { return static_cast<int64_t>(bars.rows.size()); }
  std::string history_target() const { return bench::history_bars_target(bars, kToken); }
  std::string capabilities_target() const {
    return "/history/shadow/source-capabilities?symbol=600000&detail=1&resolution=1&include_native_history=1&from=" +
           std::to_string(bars.from) + "&to=" + std::to_string(bars.to) + "&countback=" + std::to_string(bar_count());
  }
};

// The peers of `n` bars, made once per count for the whole run.
Peers& peers(int64_t n = kBars) {
  static std::map<int64_t, std::unique_ptr<Peers>> made;
  auto& slot = made[n];
  if (!slot) slot = std::make_unique<Peers>(n);
  return *slot;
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

// The reason a /history reply is not the `bars` bars served natively, or empty.
std::string reply_problem(const test::HttpReply& r, int64_t bars = kBars) {
  if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
  const std::string* engine = r.header("x-orvanta-history-engine");
  if (!engine || *engine != "inproc-pytdx-native") return "engine " + (engine ? *engine : std::string("none"));
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "body is not a JSON object";
  if (body.value("s", "") != "ok") return "s is not ok: " + r.body.substr(0, 200);
  for (const char* name : {"t", "o", "h", "l", "c", "v", "a", "turnover"})
    if (!body.contains(name) || !body[name].is_array() || body[name].size() != static_cast<size_t>(bars))
      return std::string("member ") + name + " does not hold " + std::to_string(bars) + " values";
  return {};
}

void BM_HistoryWarm(benchmark::State& st) {
  Peers& sc = peers(st.range(0));
  Service service(sc);
  test::HttpTestClient client(service.port());
  const std::string target = sc.history_target();
  // The first answer is checked in full; the later ones must match its length.
  const size_t calls_before = sc.capability_calls.load();
  test::HttpReply first = client.request("GET", target);
  if (std::string problem = reply_problem(first, sc.bar_count()); !problem.empty()) {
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
      st.SkipWithError(reply_problem(r, sc.bar_count()).c_str());
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  const long faults = process_minor_faults() - faults_before;
  st.counters["reply_bytes"] = static_cast<double>(first.body.size());
  st.counters["page_faults_per_request"] = static_cast<double>(faults) / static_cast<double>(st.iterations());
  report_percentiles(st, std::move(samples));
  st.SetItemsProcessed(st.iterations() * sc.bar_count());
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
  Peers& sc = peers(st.range(0));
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

void BM_ReferenceJsonParseDump(benchmark::State& st) { bench::run_json_parse_dump(st, peers(st.range(0)).answer); }

// 1,000 to 100,000 bars: the served path should grow with the bars, no faster.
BENCHMARK(BM_HistoryWarm)->Arg(1000)->Arg(kBars)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_HistoryWarm)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK(BM_HistoryColdFirstRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(25);
BENCHMARK(BM_ReferenceSidecarFetch)->Arg(1000)->Arg(kBars)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceSidecarFetch)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);
BENCHMARK(BM_ReferenceServiceClientFetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceJsonParseDump)->Arg(kBars)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_ReferenceJsonParseDump)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
