// The UDF history payload for 1,000, 10,000 and 100,000 one-minute bars:
// - BM_UdfTextFromBars: the payload text written straight from the bars;
// - BM_UdfTextFromPayload: the text of an already built payload value (what a
//   reply of the route serialises);
// - BM_UdfEncodeAndValidate: the route's whole finishing step: the payload
//   value built, read back and checked against the request, then written as text;
// - BM_UdfBarsEncodeAndValidate: the same report and text computed from the
//   bars, without building the payload value;
// - BM_NlohmannDumpPayload / BM_NlohmannBuildAndDump: the generic serialiser
//   dumping the same arrays (already built / built from the bars), in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_validation.hpp"

namespace {

using orv::history::HistoryBar;

// Times several ways of turning the same generated one-minute bars into UDF history JSON text.
// Each benchmark makes its bars, and any query or ready-made payload, before its timed loop, so
// only the encoding, checking or dumping inside the loop counts. The two runs that also check the
// result stop with an error if the report lists one, so a rejected payload gives no timing. The
// runs that only write text from bars or from a ready payload also report bytes per second.
constexpr int64_t kStart = 1764552600;  // 2025-12-01 09:30 Beijing

// A random walk with a fixed seed: each bar opens at the close before it, so equal counts give
// equal bars and every benchmark of one size works on the same data.
std::vector<HistoryBar> minute_bars(int64_t n) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0, 0.01);
  std::uniform_real_distribution<double> volume(1e3, 5e5);
  std::vector<HistoryBar> out;
  out.reserve(static_cast<size_t>(n));
  double price = 12.34;
  for (int64_t i = 0; i < n; ++i) {
    HistoryBar b;
    b.t = kStart + i * 60;
    // The floor keeps prices positive: a close of 0.01 still leaves a low of 0.005 after the
    // widening below.
    double open = price, close = std::max(0.01, price + step(rng));
    b.open = open;
    b.close = close;
    // Widening by 0.005 on both sides keeps high above and low below open and close, even when
    // those two are equal.
    b.high = std::max(open, close) + 0.005;
    b.low = std::min(open, close) - 0.005;
    b.volume = std::round(volume(rng));
    // Volume must be set first, because amount and turnover both dereference it.
    b.amount = *b.volume * close;
    b.turnover = *b.volume / 1e7;
    price = close;
    out.push_back(b);
  }
  return out;
}

// The bars must not be empty, since front and back are read. The range runs from the first bar's
// time to the last one's: 1,000 bars give a span of 999 * 60 = 59,940 seconds and a countback of
// 1,000.
orv::history::HistoryQuery query_for(const std::vector<HistoryBar>& bars) {
  orv::history::HistoryQuery q;
  q.symbol = "600000";
  q.resolution = "1";
  q.from = bars.front().t;
  q.to = bars.back().t;
  q.countback = static_cast<int64_t>(bars.size());
  return q;
}

void BM_UdfTextFromBars(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orv::history::udf_history_payload_text(bars, std::nullopt);
    // Summed over all iterations, because SetBytesProcessed takes the total for the run and not
    // the size of one text.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_UdfTextFromPayload(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  // Built once outside the loop, so the timing covers serialising alone.
  nlohmann::json payload = orv::history::udf_history_payload_writer(bars, std::nullopt);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orv::history::json_text(payload);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_UdfEncodeAndValidate(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  auto query = query_for(bars);
  // Thirty days after the last bar, taken from the data and not from the clock, so the check gets
  // the same inputs on every run.
  const int64_t now = bars.back().t + 86400 * 30;
  for (auto _ : state) {
    nlohmann::json payload = orv::history::udf_history_payload_writer(bars, std::nullopt);
    auto report = orv::history::udf_history_payload_reader(payload, query, now);
    if (!report.validation_errors.empty()) {
      // After SkipWithError the loop has to be left by hand, hence the return.
      state.SkipWithError("payload did not validate");
      return;
    }
    std::string text = orv::history::json_text(payload);
    benchmark::DoNotOptimize(text);
  }
}

void BM_UdfBarsEncodeAndValidate(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  auto query = query_for(bars);
  const int64_t now = bars.back().t + 86400 * 30;
  for (auto _ : state) {
    // A fresh string in each iteration, so no capacity is carried over from the previous text.
    std::string text;
    auto report = orv::history::udf_history_bars_report(bars, std::nullopt, query, now, &text);
    if (!report.validation_errors.empty()) {
      state.SkipWithError("payload did not validate");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}

void BM_NlohmannDumpPayload(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  nlohmann::json payload = orv::history::udf_history_payload_writer(bars, std::nullopt);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = payload.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  auto bars = minute_bars(state.range(0));
  for (auto _ : state) {
    // The payload is a temporary here, so building and destroying it both fall inside the timed
    // iteration.
    std::string text = orv::history::udf_history_payload_writer(bars, std::nullopt).dump();
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

BENCHMARK(BM_UdfTextFromBars)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdfTextFromPayload)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdfEncodeAndValidate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdfBarsEncodeAndValidate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpPayload)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannBuildAndDump)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
