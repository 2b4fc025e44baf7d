// The compact overseas history reply for 100,000 one-minute bars:
// - BM_ExpandCompactHistory: the compact reply's bytes read once and the
//   expanded reply written once from the i64 columns (what the gateway fetch does);
// - BM_NlohmannParseDumpExpanded: the reference in the same run, a generic parse
//   and dump of the already expanded reply (the least a generic value would cost);
// - BM_ExpandNestedColumns/N and BM_NlohmannParseDumpNestedColumns/N: a reply
//   whose extra columns fill N nested objects of one bar each, at N and 16 N:
//   the time grows with the reply (16 times, not 256), beside a generic parse
//   and dump of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/market_transport/compact_history.hpp"
#include "bench_main.hpp"

namespace {

constexpr int64_t kCompactBenchBars = 100'000;

// A reply of `n` bars with prices in cents (scale 100), like the gateway sends.
std::string compact_bench_reply(int64_t n) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> step(-15, 15), wick(0, 9);
  std::string t = "[", c = "[", o = "[", h = "[", l = "[";
  int64_t close = 18'250;
  for (int64_t i = 0; i < n; ++i) {
    const char* sep = i ? "," : "";
    int64_t dc = i ? step(rng) : close;
    int64_t open_off = step(rng);
    t += sep + std::to_string(i ? 60 : 1'764'552'600);
    c += sep + std::to_string(dc);
    o += sep + std::to_string(open_off);
    h += sep + std::to_string(wick(rng));
    l += sep + std::to_string(wick(rng));
  }
  return R"({"s":"ok","ov_compact":{"v":1,"scale":100,"t":)" + t + "],\"c\":" + c + "],\"o\":" + o +
         "],\"h\":" + h + "],\"l\":" + l + "]}}";
}

const std::string& compact_bench_input() {
  static const std::string text = compact_bench_reply(kCompactBenchBars);
  return text;
}

const std::string& compact_bench_expanded() {
  static const std::string text = orv::market_transport::expand_compact_history(compact_bench_input()).value().body;
  return text;
}

void BM_ExpandCompactHistory(benchmark::State& state) {
  const std::string& input = compact_bench_input();
  for (auto _ : state) {
    auto out = orv::market_transport::expand_compact_history(input);
    benchmark::DoNotOptimize(out->body.data());
  }
  state.SetItemsProcessed(state.iterations() * kCompactBenchBars);
}

void BM_NlohmannParseDumpExpanded(benchmark::State& state) {
  const std::string& expanded = compact_bench_expanded();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(expanded);
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kCompactBenchBars);
}

// One bar with its "columns" filling `targets` nested objects "m0", "m1", ...
std::string compact_bench_nested_reply(int64_t targets) {
  std::string rest = R"("s":"ok")", columns;
  for (int64_t k = 0; k < targets; ++k) {
    const std::string name = "\"m" + std::to_string(k) + "\"";
    rest += "," + name + ":{}";
    columns += (k ? "," : "") + name + R"(:{"v":{"runs":[[0,1]]}})";
  }
  return "{" + rest + R"(,"ov_compact":{"v":1,"scale":1,"t":[1],"c":[1],"o":[0],"h":[0],"l":[0],"columns":{)" +
         columns + "}}}";
}

void BM_ExpandNestedColumns(benchmark::State& state) {
  const std::string input = compact_bench_nested_reply(state.range(0));
  for (auto _ : state) {
    auto out = orv::market_transport::expand_compact_history(input);
    benchmark::DoNotOptimize(out->body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_NlohmannParseDumpNestedColumns(benchmark::State& state) {
  const std::string input = compact_bench_nested_reply(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(input);
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

BENCHMARK(BM_ExpandCompactHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandNestedColumns)->Arg(4'000)->Arg(64'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDumpNestedColumns)->Arg(4'000)->Arg(64'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDumpExpanded)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
