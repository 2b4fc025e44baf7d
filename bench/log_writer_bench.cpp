// Lines per second through the background log writer into a real file, beside
// two references in the same run: buffered fwrite of the same serialised lines,
// and serialising each record and fwrite-ing it on the calling thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kLinesPerIteration = 20'000;

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "orv-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

nlohmann::json sample_record(int i) {
  return {{"event", "history_request"},
          {"symbol", "equity:SH:600000"},
          {"resolution", "1D"},
          {"countback", 300},
          {"elapsed_ms", 12.5 + i % 7},
          {"status", 200},
          {"seq", i}};
}

void BM_LogWriterToFile(benchmark::State& state) {
  // The shared writer's sink, counting its calls: lines per call is the batching.
  static std::atomic<uint64_t> sink_calls{0};
  sink_calls = 0;
  orv::LogWriterHandle writer = orv::spawn_log_writer(
      2048,
      [](const fs::path& folder, std::string_view file, std::string_view bytes) {
        sink_calls.fetch_add(1, std::memory_order_relaxed);
        return orv::append_runtime_log_record(folder, file, bytes);
      },
      true);
  std::vector<nlohmann::json> records;
  for (int i = 0; i < kLinesPerIteration; ++i) records.push_back(sample_record(i));
  uint64_t target = 0;
  for (auto _ : state) {
    for (const auto& record : records) {
      // The writer drops on a full queue: wait for room so that every line is written.
      while (writer.stats().queued_records.load(std::memory_order_relaxed) >= 2048) {
        std::this_thread::yield();
      }
      if (!orv::submit_runtime_log(writer, bench_dir(), "bench_writer.log", record)) {
        state.SkipWithError("line dropped");
        return;
      }
    }
    target += records.size();
    while (writer.stats().completed.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(target));
  state.counters["write_errors"] = static_cast<double>(writer.stats().write_errors.load());
  state.counters["dropped"] = static_cast<double>(writer.stats().dropped.load());
  state.counters["lines_per_sink_call"] =
      static_cast<double>(target) / static_cast<double>(std::max<uint64_t>(sink_calls.load(), 1));
}
BENCHMARK(BM_LogWriterToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FwriteReference(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLinesPerIteration; ++i) lines.push_back(sample_record(i).dump() + "\n");
  FILE* out = std::fopen((bench_dir() / "bench_fwrite.log").c_str(), "a");
  int64_t count = 0;
  for (auto _ : state) {
    for (const auto& line : lines) std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    count += static_cast<int64_t>(lines.size());
  }
  std::fclose(out);
  state.SetItemsProcessed(count);
}
BENCHMARK(BM_FwriteReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DumpAndFwriteReference(benchmark::State& state) {
  std::vector<nlohmann::json> records;
  for (int i = 0; i < kLinesPerIteration; ++i) records.push_back(sample_record(i));
  FILE* out = std::fopen((bench_dir() / "bench_dump_fwrite.log").c_str(), "a");
  int64_t count = 0;
  for (auto _ : state) {
    for (const auto& record : records) {
      std::string line = record.dump();
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fflush(out);
    count += static_cast<int64_t>(records.size());
  }
  std::fclose(out);
  state.SetItemsProcessed(count);
}
BENCHMARK(BM_DumpAndFwriteReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
