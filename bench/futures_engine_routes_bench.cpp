// The futures engine routes end to end on loopback, through the service's own
// router (build_router) in this process.
// - BM_RealtimeDeriveLoopback: POST /api/market/futures/realtime-derive with
//   the snapshot of one whole 555-minute day (night and day session of
//   future:XSGE:AU2512) against a 15-minute plan registered for realtime
//   continuation; per-request wall time with p50/p90/p99 counters, over one
//   kept-alive connection.
// - BM_RealtimeDeriveInProcess: the route's own read, derive and write of the
//   same body (futures_realtime_derive_reply), without HTTP.
// - BM_HandoffValidateLoopback: POST /api/market/futures/handoff-validate
//   against a 66-artifact signed authority installed in a temporary data
//   folder; `load_share` is the authority load's part of the request time,
//   measured in the same run by BM_AuthorityLoad.
// References in the same run:
// - BM_ReferenceJsonParseDump: nlohmann-json parsing the same realtime body
//   and dumping it again;
// - BM_ReferenceHealthRoundTrip: GET /health over the same kind of connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "backend/futures/futures_realtime_derive.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/server.hpp"
#include "derive/derivation_test_plans.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/session/session_engine.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service is configured with this token and bench_headers() sends it, so both sides must use
// the same constant.
constexpr const char* kToken = "futures-engine-bench-token";
constexpr const char* kAu = "future:XSGE:AU2512";
constexpr const char* kDay = "2025-11-04";

// Sorts the samples in place, and callers rely on that when they read the median afterwards. The
// rank q * (n - 1) is cut down to a whole index: with 10 samples p99 is 8.91, so index 8, the
// second largest. Without samples no counter is set.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
}

// The service with a signed authority on disk and a registered realtime plan.
struct FuturesBenchService {
  // The order of the members matters. The cache is initialised from the data folder and the
  // signer, so both come first; destruction runs in reverse, so the server goes before the cache
  // and the folders it works on.
  test::TempDir logs, data;
  cme::testing::TestSigner signer;
  std::shared_ptr<remote::AuthorityCache> cache =
      std::make_shared<remote::AuthorityCache>(remote::authority_cache_root(data.path()), signer.key_set());
  std::unique_ptr<test::LoopbackServer> server;
  std::string derive_body;
  std::string validate_body;
  std::size_t artifacts = 0;

  FuturesBenchService() {
    // 200 instruments, 3 objects each: 64 stable buckets, overlay and catalog.
    cme::testing::ReleaseBuilder b(200, 3, 1);
    const std::string c = cme::testing::instrument_canonical(0);
    b.overlay_entries[c].source_contract = "eo-v1";
    // The catalog entry is computed from the overlay entry, so it has to be made again after the
    // source contract changes, and before build() signs the release.
    b.catalog_entries[c] = cme::testing::ReleaseBuilder::entry_for(b.stable[c], b.overlay_entries[c]);
    auto release = b.build(signer);
    artifacts = release.artifacts.size();
    auto index = cme::verify_market_manifest(release.manifest, release.artifacts, signer.key_set());
    {
      // The cache lock is held for this block only and is given back before the server starts.
      auto lock = cache->cache_lock().lock();
      (void)remote::authority_cache_install_generation(*cache, release.manifest, release.artifacts,
                                                       std::make_shared<const cme::ResolvedAuthorityIndex>(*index));
    }
    // The rule and calendar hashes come from the release just built, so the live identity agrees
    // with the installed authority on them.
    json live = {{"trading_day", "2025-07-01"},       {"coverage_epoch", std::string(64, 'e')},
                 {"source_contract", "live-v1"},      {"price_mode", "raw_unadjusted"},
                 {"price_tick_contract", "tick-v1"},  {"volume_contract", "volume-v1"},
                 {"open_interest_contract", "oi-v1"}, {"market_profile_sha256", cme::testing::hex_of('1')},
                 {"rule_sha256", release.payload.rule_sha256}, {"calendar_sha256", release.payload.calendar_sha256},
                 {"engine_abi", "orv-engine-abi-2"}};
    validate_body = json({{"canonical", c}, {"days", json::array()}, {"live_identity", live}}).dump();

    cme::ClientDerivationPlan plan = cme::testing::sample_plan("15", kAu);
    // The profile must fit the sessions of kAu, whose night session runs to 02:30.
    plan.profile_id = "cn-futures-product-night-0230-v1";
    // The registration yields the reference by which the request names its plan, so it has to come
    // before the body is written.
    auto ref = cme::register_realtime_derivation_plan(plan, plan.canonical_id, plan.resolution);
    cme::RealtimeDerivationRequest r;
    r.operation = "snapshot";
    r.plan_ref = ref ? *ref : std::string(64, '0');
    r.client_instance_id = "bench-client";
    r.canonical_id = kAu;
    r.resolution = "15";
    r.base_resolution = plan.base_resolution;
    r.trading_day = kDay;
    r.subscription_generation = 1;
    r.revision = 1;
    r.as_of_ns = 1;
    r.completeness = "complete";
    r.coverage_epoch = std::string(64, 'C');
    // The rule version and hash are copied from the plan, so the request and the registered plan
    // cannot drift apart.
    r.rule_version = plan.rule_version;
    r.rule_sha256 = plan.rule_sha256;
    auto session = cme::resolve_trading_session(*cme::load_default_session_engine(), kAu, kDay);
    double price = 560.0;
    // If the session does not resolve, the loop runs over an empty vector and the body has no
    // bars; the count printed below shows it.
    for (std::int64_t end : session ? session->minute_ends : std::vector<std::int64_t>{}) {
      cme::RealtimeWireBar bar;
      bar.t = end;
      bar.open = price;
      // end / 60 is the minute number. One minute in three adds 0.02 and the other two take off
      // 0.01 each, so the price returns after three minutes and stays near 560 all day.
      price += (end / 60) % 3 == 0 ? 0.02 : -0.01;
      bar.close = price;
      bar.high = std::max(bar.open, bar.close) + 0.04;
      bar.low = std::min(bar.open, bar.close) - 0.04;
      bar.volume = 10 + static_cast<double>(end % 37);
      bar.open_interest = 150000;
      r.bars.push_back(bar);
    }
    // Serialised once, so the loopback, in-process and nlohmann benchmarks all work on the same
    // bytes and can be compared.
    derive_body = cme::write_json(cme::write_realtime_derivation_request(r));
    // A failed registration does not stop the set-up. The code printed here can explain a later
    // status other than 200.
    if (!ref) std::fprintf(stderr, "realtime plan not registered: %s\n", ref.error().code.c_str());
    std::fprintf(stderr, "realtime body: %zu bars, %zu bytes; authority: %zu artifacts\n", r.bars.size(),
                 derive_body.size(), artifacts);

    // The router is made by a callback because the service inputs need the port, which is known
    // only once the server has it. The callback captures this, so the object must stay where it
    // is; bench_service() keeps it in a static.
    server = std::make_unique<test::LoopbackServer>(
        [this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto inputs = history::testing::history_service_inputs(port, kToken, logs.path(), data.path(), 1);
          // The route gets the very cache object that was filled above, which is also the one
          // BM_AuthorityLoad reads.
          inputs.futures_authority_cache = cache;
          return build_router(make_app_state(std::move(inputs)));
        },
        4);
  }
};

// Built on the first call and kept until the process ends. Each benchmark fetches it before its
// loop, so the set-up is never timed.
FuturesBenchService& bench_service() {
  static FuturesBenchService s;
  return s;
}

const test::HeaderList& bench_headers() {
  static const test::HeaderList h = {{"x-ov-local-auth", kToken}, {"Content-Type", "application/json"}};
  return h;
}

void BM_RealtimeDeriveLoopback(benchmark::State& state) {
  auto& s = bench_service();
  // The client is made outside the loop, so its connection can serve all the requests.
  test::HttpTestClient client(s.server->port());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = client.request("POST", "/api/market/futures/realtime-derive", bench_headers(), s.derive_body);
    // The sample is taken before the status is checked, so the check and the error text stay out
    // of the percentiles.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + " " + reply.body.substr(0, 200)).c_str());
      break;
    }
  }
  percentiles(state, us);
  // Only the request body counts as processed bytes; the reply is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.derive_body.size()));
}
BENCHMARK(BM_RealtimeDeriveLoopback)->Unit(benchmark::kMicrosecond);

void BM_RealtimeDeriveInProcess(benchmark::State& state) {
  auto& s = bench_service();
  for (auto _ : state) {
    // Same body as the loopback run, so the gap between the two figures is the share of HTTP and
    // routing.
    auto reply = futures::futures_realtime_derive_reply(s.derive_body);
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.derive_body.size()));
}
BENCHMARK(BM_RealtimeDeriveInProcess)->Unit(benchmark::kMicrosecond);

void BM_ReferenceJsonParseDump(benchmark::State& state) {
  auto& s = bench_service();
  for (auto _ : state) {
    std::string out = json::parse(s.derive_body).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.derive_body.size()));
}
BENCHMARK(BM_ReferenceJsonParseDump)->Unit(benchmark::kMicrosecond);

void BM_ReferenceHealthRoundTrip(benchmark::State& state) {
  auto& s = bench_service();
  test::HttpTestClient client(s.server->port());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = client.request("GET", "/health");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(reply.status);
  }
  percentiles(state, us);
}
BENCHMARK(BM_ReferenceHealthRoundTrip)->Unit(benchmark::kMicrosecond);

// Carries the median load time from BM_AuthorityLoad to BM_HandoffValidateLoopback. It stays 0
// when the load benchmark is filtered out.
double g_load_us = 0;

void BM_AuthorityLoad(benchmark::State& state) {
  auto& s = bench_service();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto loaded = remote::load_cached_futures_authority(*s.cache);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!loaded) {
      state.SkipWithError(loaded.error().debug_text().c_str());
      break;
    }
  }
  percentiles(state, us);
  // percentiles() has sorted the samples, so the middle one is the median; this line must stay
  // after that call. The library may run the function several times, and the last run's value
  // remains.
  if (!us.empty()) g_load_us = us[us.size() / 2];
}
// Registered before the handoff benchmark on purpose: by default benchmarks run in the order of
// registration, and the other one reads g_load_us.
BENCHMARK(BM_AuthorityLoad)->Unit(benchmark::kMicrosecond);

void BM_HandoffValidateLoopback(benchmark::State& state) {
  auto& s = bench_service();
  test::HttpTestClient client(s.server->port());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = client.request("POST", "/api/market/futures/handoff-validate", bench_headers(), s.validate_body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + " " + reply.body.substr(0, 200)).c_str());
      break;
    }
  }
  percentiles(state, us);
  // Median load over median request: a load of 300 us within a request of 400 us gives 0.75. The
  // counter is left out when no load time was measured, which avoids a false share of 0.
  if (!us.empty() && g_load_us > 0) state.counters["load_share"] = g_load_us / us[us.size() / 2];
  state.counters["artifacts"] = static_cast<double>(s.artifacts);
}
BENCHMARK(BM_HandoffValidateLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
