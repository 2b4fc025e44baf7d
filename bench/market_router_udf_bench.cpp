// GET /history for US futures through the market router's UDF history: a
// 10,000-bar router reply passed through the service on loopback. The service
// (the real router, build_router) and a plain-HTTP fake market router on a
// loopback port run in this process; the account is signed in.
// - BM_UdfHistoryWarm: repeated /history requests over one kept-alive
//   connection; per-request wall time with p50/p90/p99 counters.
// - BM_UdfOwnWork: what the route itself does with the reply's bytes: the
//   one checking pass that gives the log summary, and the copy into the reply.
// References in the same run:
// - BM_ReferenceStrictPass: the strict reader's token pass and summary of the
//   same bytes (the route's check of answers that are not in the plain form);
// - BM_ReferenceBareRouterGet: the same bytes fetched straight from the fake
//   with the same test client over a kept-alive connection;
// - BM_ReferenceServiceClientGet: the same fetch through the service's own
//   outbound client (libcurl), as the route makes it;
// - BM_ReferenceJsonParseDump: nlohmann-json parsing the reply and dumping it
//   again, what a generic reader-and-rewriter of the reply does at least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/server.hpp"
#include "bench_main.hpp"
#include "bench_timing.hpp"
#include "json_reader.hpp"
#include "platform/environment.hpp"
#include "platform/outbound_http.hpp"
#include "platform/secret_store.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;
using bench::Clock;
using bench::ms_between;
using bench::report_percentiles;

constexpr const char* kToken = "bWFya2V0LXJvdXRlci11ZGYtYmVuY2gtdG9rZW4";
constexpr int64_t kBars = 10000;
constexpr int64_t kFirst = 1704153600;  // 2024-01-02 00:00 UTC

// A UDF reply of `n` one-minute bars with prices on a quarter-point grid.
std::string make_reply(int64_t n) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> tick(-4, 4);
  std::uniform_int_distribution<int> lots(1, 3000);
  json t = json::array(), o = json::array(), h = json::array(), l = json::array(), c = json::array(),
       v = json::array();
  int64_t quarters = 4 * 4750;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t open = quarters;
    quarters += tick(rng);
    t.push_back(kFirst + i * 60);
    o.push_back(open / 4.0);
    h.push_back((std::max(open, quarters) + 1) / 4.0);
    l.push_back((std::min(open, quarters) - 1) / 4.0);
    c.push_back(quarters / 4.0);
    v.push_back(lots(rng));
  }
  json reply = {{"s", "ok"}, {"t", t}, {"o", o}, {"h", h}, {"l", l}, {"c", c}, {"v", v}};
  return reply.dump();
}

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Peers {
  std::string reply = make_reply(kBars);
  test::FakeHttpServer router{[this](const test::FakeRequest& r) {
    if (r.target.starts_with("/v1/market/udf/history"))
      return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, reply};
    return test::FakeReply{404, "", {}, "{}"};
  }};
  test::FakeHttpServer sidecar{[](const test::FakeRequest&) { return test::FakeReply{404, "", {}, "{}"}; }};
  test::TempDir data, logs;
  env::ScopedOverride settings{env::Values{{"HTTP_PROXY", std::nullopt},
                                           {"http_proxy", std::nullopt},
                                           {"ALL_PROXY", std::nullopt},
                                           {"all_proxy", std::nullopt}}};
  AppStateHandle state;
  std::unique_ptr<test::LoopbackServer> server;

  Peers() {
    server = std::make_unique<test::LoopbackServer>(
        [this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(port, kToken, logs.path(), data.path(),
                                                                       static_cast<uint16_t>(sidecar.port()));
          in.secret_store = std::make_shared<MemorySecretStore>();
          in.endpoints.data_api = router.base_url();
          state = make_app_state(std::move(in));
          auto s = state->account_session.lock();
          (*s)->access_token = "bench-access";
          (*s)->account_id = "bench-user";
          (*s)->access_expires_at = static_cast<uint64_t>(wall_now() + 86400);
          return build_router(state);
        },
        4);
  }
  std::string history_target() const {
    return "/history?symbol=future:XCME:ES1!&resolution=1&from=" + std::to_string(kFirst) +
           "&to=" + std::to_string(kFirst + kBars * 60) + "&countback=" + std::to_string(kBars) +
           "&ov_local_history_token=" + kToken;
  }
  std::string router_target() const { return "/v1/market/udf/history?symbol=future%3AXCME%3AES1%21"; }
};

Peers& peers() {
  static Peers p;
  return p;
}

void BM_UdfHistoryWarm(benchmark::State& st) {
  Peers& p = peers();
  test::HttpTestClient client(p.server->port());
  const std::string target = p.history_target();
  test::HttpReply first = client.request("GET", target);
  const std::string* engine = first.header("x-orvanta-history-engine");
  if (first.status != 200 || first.body != p.reply || !engine || *engine != "us-futures-market-router") {
    st.SkipWithError(("not passed through: status " + std::to_string(first.status) + " " +
                      first.body.substr(0, 160)).c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    test::HttpReply r = client.request("GET", target);
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (r.status != 200 || r.body.size() != p.reply.size()) {
      st.SkipWithError("reply changed");
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  st.counters["reply_bytes"] = static_cast<double>(p.reply.size());
  report_percentiles(st, std::move(samples));
  st.SetItemsProcessed(st.iterations() * kBars);
}

void BM_UdfOwnWork(benchmark::State& st) {
  const std::string& bytes = peers().reply;
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    auto summary = market_transport::read_history_answer(bytes);
    std::string body = bytes;  // the reply takes the router's bytes
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!summary || summary->rows != static_cast<uint64_t>(kBars)) {
      st.SkipWithError("summary is wrong");
      return;
    }
    benchmark::DoNotOptimize(body.data());
    samples.push_back(ms_between(start, end));
  }
  report_percentiles(st, std::move(samples));
}

// The strict reader's pass over the same bytes (token tree, then the summary):
// the route's check before the plain pass, and still its check of other forms.
void BM_ReferenceStrictPass(benchmark::State& st) {
  const std::string& bytes = peers().reply;
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    auto doc = cme::JsonDocument::parse(bytes, cme::JsonSource::kDocument);
    auto summary = market_transport::summarize_history_answer_tokens(doc->root());
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (summary.rows != static_cast<uint64_t>(kBars)) {
      st.SkipWithError("summary is wrong");
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  report_percentiles(st, std::move(samples));
}

void BM_ReferenceBareRouterGet(benchmark::State& st) {
  Peers& p = peers();
  test::HttpTestClient client(static_cast<std::uint16_t>(p.router.port()));
  const std::string target = p.router_target();
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    test::HttpReply r = client.request("GET", target);
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (r.status != 200 || r.body.size() != p.reply.size()) {
      st.SkipWithError("router fetch failed");
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  report_percentiles(st, std::move(samples));
}

void BM_ReferenceServiceClientGet(benchmark::State& st) {
  Peers& p = peers();
  bench::run_service_client_get(st, p.router.base_url() + p.router_target(), p.reply.size(), "router fetch failed");
}

void BM_ReferenceJsonParseDump(benchmark::State& st) { bench::run_json_parse_dump(st, peers().reply); }

BENCHMARK(BM_UdfHistoryWarm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_UdfOwnWork)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceStrictPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceBareRouterGet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceServiceClientGet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_ReferenceJsonParseDump)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
