// The in-process indicators over ten years of daily bars.
// - BM_RelativeStrength52: relative strength (window 52) of 2,500 daily closes
//   against a benchmark of 2,500 closes, payload written as text;
// - BM_Ma750Daily: the MA750 resonance of a daily chart: 750-bar means of
//   40,000 15-minute, 20,000 30-minute and 10,000 60-minute closes aligned as
//   of the 2,500 daily bars, spread and payload text;
// - BM_EncodeFourColumns / BM_ReferenceJsonDump: four 16,000-element columns
//   written by the payload writer beside nlohmann-json's dump of the same
//   arrays (rounded values, nulls);
// - BM_Ma750Route60 / BM_ReferenceHistoryCalls60: GET /ma750_resonance at "60"
//   through the real router in front of a fake sidecar, beside the three
//   /history calls it makes, made alone.
// `--dump-series=<file>` writes the input series as CSV for the pandas
// reference of indicators_bench.sh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_route_test_fixture.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/indicators/indicator_series.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "platform/allocator_tuning.hpp"
#include "platform/environment.hpp"
#include "platform/http_extract.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace {

using nlohmann::json;
using orv::indicators::OptSeries;
using orv::indicators::Series;

constexpr int64_t kDays = 2500;
constexpr int64_t kDayStart = 1104537600;  // 2005-01-01 UTC

Series walk(int64_t n, int64_t first, int64_t step, double start, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(0, 0.01);
  Series out;
  out.reserve(static_cast<std::size_t>(n));
  double v = start;
  for (int64_t i = 0; i < n; ++i) {
    v *= 1 + d(rng);
    out.push_back({true, std::round(v * 100) / 100, first + i * step});
  }
  return out;
}

struct Inputs {
  Series stock = walk(kDays, kDayStart, 86400, 10, 1);
  Series bench = walk(kDays, kDayStart, 86400, 3000, 2);
  // Intraday series over the same span: 16, 8 and 4 bars a day.
  Series m15 = walk(kDays * 16, kDayStart, 86400 / 16, 10, 3);
  Series m30 = walk(kDays * 8, kDayStart, 86400 / 8, 10, 4);
  Series m60 = walk(kDays * 4, kDayStart, 86400 / 4, 10, 5);
  std::vector<int64_t> days;
  Inputs() {
    for (const auto& p : stock) days.push_back(p.t + 86399);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_RelativeStrength52(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto payload = orv::indicators::relative_strength_series(in.stock, in.bench, 52, std::nullopt);
    std::string text = orv::indicators::series_payload_text(payload);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RelativeStrength52)->Unit(benchmark::kMicrosecond);

void BM_Ma750Daily(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto a = orv::indicators::ma750_series(in.m15);
    auto b = orv::indicators::ma750_series(in.m30);
    auto c = orv::indicators::ma750_series(in.m60);
    auto rows = orv::indicators::ma_records(in.days, a, b, c);
    std::string text = orv::indicators::series_payload_text(orv::indicators::ma_spread_series(rows));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Ma750Daily)->Unit(benchmark::kMicrosecond);

orv::indicators::SeriesPayload four_columns() {
  orv::indicators::SeriesPayload p;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(1, 100);
  for (int64_t i = 0; i < 16000; ++i) p.t.push_back(kDayStart + i * 900);
  for (const char* name : {"ma15", "ma30", "ma60", "spread_bg_pct"}) {
    OptSeries col;
    for (int i = 0; i < 16000; ++i) col.push_back(i < 749 ? std::nullopt : std::optional<double>(u(rng)));
    p.columns.emplace_back(name, std::move(col));
  }
  return p;
}

void BM_EncodeFourColumns(benchmark::State& state) {
  const auto p = four_columns();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orv::indicators::series_payload_text(p);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFourColumns)->Unit(benchmark::kMicrosecond);

void BM_ReferenceJsonDump(benchmark::State& state) {
  const json value = orv::indicators::series_payload_json(four_columns());
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ReferenceJsonDump)->Unit(benchmark::kMicrosecond);

// ---- the route --------------------------------------------------------------

constexpr const char* kToken = "aW5kaWNhdG9yLWJlbmNoLXRva2Vu";

std::string bars_text(int64_t n, int64_t step) {
  Series s = walk(n, 1714521600 - (n - 1) * step, step, 10, static_cast<unsigned>(step));
  std::string t = "[", c = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) {
      t += ',';
      c += ',';
    }
    t += std::to_string(s[i].t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", s[i].value);
    c += buf;
  }
  t += ']';
  c += ']';
  return R"({"s":"ok","t":)" + t + R"(,"o":)" + c + R"(,"h":)" + c + R"(,"l":)" + c + R"(,"c":)" + c + R"(,"v":)" + c +
         "}";
}

struct RouteRig {
  orv::env::ScopedOverride history_off{{{"ORVANTA_INPROC_HISTORY", "0"}}};
  orv::test::TempDir logs, data;
  std::map<std::string, std::string> answers;  // by resolution and countback
  std::unique_ptr<orv::test::FakeHttpServer> sidecar;
  std::unique_ptr<orv::test::LoopbackServer> server;

  RouteRig() {
    orv::market::market_catalog_slot().clear();
    json shipped = {{"rows", orv::test::synthetic_universe_rows(1400, 0, 0, "bench")}};
    orv::test::write_gz_file(orv::test::market_cache_file(data.path(), "market-universe.json.gz"), shipped.dump());
    for (auto [r, step] : {std::pair{"15", 900}, {"30", 1800}, {"60", 3600}})
      answers[r] = bars_text(2020, step);
    sidecar = std::make_unique<orv::test::FakeHttpServer>([this](const orv::test::FakeRequest& req) {
      orv::test::FakeReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      if (req.target.rfind("/health", 0) == 0) return orv::test::FakeReply{200, "", {}, "ok"};
      std::string res;
      for (auto& [k, v] : orv::http::parse_query(req.target.substr(req.target.find('?') + 1)))
        if (k == "resolution") res = v;
      reply.body = answers.count(res) ? answers.at(res) : std::string(R"({"s":"no_data"})");
      return reply;
    });
    server = std::make_unique<orv::test::LoopbackServer>(
        [this](std::uint16_t port) -> std::shared_ptr<const orv::http::Router> {
          auto in = orv::history::testing::history_service_inputs(port, kToken, logs.path(), data.path(),
                                                                 static_cast<uint16_t>(sidecar->port()));
          return orv::build_router(orv::make_app_state(std::move(in)));
        },
        4);
  }
};

RouteRig& rig() {
  static RouteRig r;
  return r;
}

void BM_Ma750Route60(benchmark::State& state) {
  orv::test::HttpTestClient client(rig().server->port());
  for (auto _ : state) {
    auto r = client.request("GET", "/ma750_resonance?symbol=600000&resolution=60&countback=300");
    if (r.status != 200) state.SkipWithError("route failed");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_Ma750Route60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceHistoryCalls60(benchmark::State& state) {
  orv::test::HttpTestClient client(rig().server->port());
  for (auto _ : state) {
    for (const char* r : {"15", "30", "60"}) {
      auto reply = client.request("GET", std::string("/history?symbol=600000&resolution=") + r +
                                             "&price_mode=unadjusted&from=0&to=9999999999&countback=2020",
                                  {{"x-orvanta-local-history-token", kToken}});
      if (reply.status != 200) state.SkipWithError("history failed");
      benchmark::DoNotOptimize(reply.body.data());
    }
  }
}
BENCHMARK(BM_ReferenceHistoryCalls60)->Unit(benchmark::kMillisecond)->UseRealTime();

void dump_series(const char* path) {
  const Inputs& in = inputs();
  std::ofstream out(path);
  out << "kind,t,v\n";
  auto put = [&](const char* kind, const Series& s) {
    for (const auto& p : s) out << kind << ',' << p.t << ',' << p.value << '\n';
  };
  put("stock", in.stock);
  put("bench", in.bench);
  put("m15", in.m15);
  put("m30", in.m30);
  put("m60", in.m60);
}

}  // namespace

int main(int argc, char** argv) {
  orv::tune_process_allocator();  // as the service's process entry does
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump-series=", 14) == 0) {
      dump_series(argv[i] + 14);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
