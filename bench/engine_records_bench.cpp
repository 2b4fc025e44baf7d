// Record decoding throughput: the engine's strict reader decoding 100,000
// SourceRow records and 100,000 DecodedHistoryRow records, beside
// nlohmann-json parsing the same texts into a DOM in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "decoded_history_object.hpp"
#include "json_reader.hpp"
#include "source_row.hpp"

namespace {

constexpr int kRows = 100000;

std::string row_members(int i) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                R"("t":%d,"open":%d.25,"high":%d.5,"low":%d.125,"close":%d.75,"volume":%d,"open_interest":%d,"trading_date":2024%02d%02d)",
                1700000000 + 60 * i, 3500 + i % 100, 3501 + i % 100, 3499 + i % 100, 3500 + i % 97, 100 + i % 1000,
                200000 + i, 1 + i % 12, 1 + i % 28);
  return buf;
}

const std::string& source_rows_text() {
  static const std::string text = [] {
    std::string s = "[";
    for (int i = 0; i < kRows; ++i) {
      if (i) s += ',';
      s += '{' + row_members(i) + '}';
    }
    return s + "]";
  }();
  return text;
}

const std::string& decoded_rows_text() {
  static const std::string text = [] {
    std::string s = R"([{"key":"futures/history/rb/1m/2024.arrow","bytes":123456,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","rows":[)";
    for (int i = 0; i < kRows; ++i) {
      if (i) s += ',';
      s += '{' + row_members(i) + R"(,"period":"1"})";
    }
    return s + "]}]";
  }();
  return text;
}

void BM_StrictSourceRows(benchmark::State& state) {
  const std::string& text = source_rows_text();
  for (auto _ : state) {
    auto doc = cme::JsonDocument::parse(text);
    auto rows = cme::read_source_rows(doc->root());
    if (!rows || rows->size() != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannDomSourceRows(benchmark::State& state) {
  const std::string& text = source_rows_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_StrictDecodedHistoryRows(benchmark::State& state) {
  const std::string& text = decoded_rows_text();
  for (auto _ : state) {
    auto doc = cme::JsonDocument::parse(text);
    auto objects = cme::read_decoded_history_object(doc->root());
    if (!objects || objects->front().rows.size() != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannDomDecodedHistoryRows(benchmark::State& state) {
  const std::string& text = decoded_rows_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_StrictSourceRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomSourceRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictDecodedHistoryRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomDecodedHistoryRows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
