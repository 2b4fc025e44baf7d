// Quote snapshot figures: a cold load_snapshot_quotes of a 5,500-row snapshot
// with its universe and fundamentals (three gzip files read, decoded into typed
// rows and joined), the typed decode of the snapshot alone (gunzip excluded),
// and the warm call that finds every file generation unchanged.
//
// References in the same run: nlohmann-json parsing the same decompressed
// snapshot bytes, and python3's json.loads(gzip.open(f).read()) of the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "support/market_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
// Length of all three generated documents and the count the timed loops check against. The 2750
// split in code_of and universe_text is written out separately, so changing this size does not
// move it.
constexpr int kRows = 5500;

// Pads with zeros to six digits, so 2751 becomes "002751".
std::string code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

// Rows 0 to 2749 map to 600000 to 602749, and rows 2750 to 5499 map to 2751 to 5500. The ranges do
// not meet, so no code repeats and the three documents can pair up one to one.
int code_of(int i) { return i < 2750 ? 600000 + i : 1 + i; }

std::string snapshot_text() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < kRows; ++i) {
    double p = 5.0 + (i % 400) * 0.13;
    // five_day_change_pct is quoted while the other percentages are bare numbers, so the decoders
    // meet both forms in each row.
    rows.push_back({{"symbol", (i % 2 ? "SH" : "SZ") + code6(code_of(i))}, {"name", "股票" + code6(i)},
                    {"price", p}, {"prev_close", p * 0.98}, {"open", p * 0.99}, {"high", p * 1.02},
                    {"low", p * 0.97}, {"volume", 12345 + i}, {"amount", 1.2345e8 + i}, {"bid1", p - 0.01},
                    {"bid_vol1", 100 + i}, {"ask1", p + 0.01}, {"ask_vol1", 200 + i}, {"speed", 0.12},
                    {"three_day_change_pct", 1.5}, {"five_day_change_pct", "2.5"}, {"month_change_pct", -3.25},
                    {"quote_time", "2026-12-17 10:00:00"}, {"source", "bench"}});
  }
  // nlohmann's default object sorts its keys, so the text starts with active and puts source after
  // rows, whatever the order written here.
  return nlohmann::json{{"quote_ts", "2026-12-17 10:00:00"}, {"meta_ts", "m"}, {"data_version", "v"},
                        {"source", "bench"}, {"active", true}, {"refreshing", false}, {"rows", rows}}
      .dump();
}

// Takes its codes from the same code_of(i) as the snapshot, but without the SH or SZ prefix. The
// exchange test repeats the 2750 split of code_of, so the two must change together.
std::string universe_text() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < kRows; ++i)
    rows.push_back({{"symbol", code6(code_of(i))}, {"name", "股票" + code6(i)}, {"exchange", i < 2750 ? "SH" : "SZ"},
                    {"board", "main"}, {"status", "L"}, {"list_date", "20000101"}, {"is_st", false},
                    {"search_aliases", "GP" + code6(i)}});
  return nlohmann::json{{"data_version", "bench"}, {"rows", rows}}.dump();
}

// The code sits under stock_code here, not symbol. Industries cycle through 30 names, so rows 0,
// 30 and 60 share one.
std::string fundamentals_text() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < kRows; ++i)
    rows.push_back({{"stock_code", code6(code_of(i))}, {"industry", "行业" + std::to_string(i % 30)},
                    {"float_shares", 1.0e9 + i}, {"total_shares", 2.0e9 + i}, {"prev_trade_volume", 1.5e7},
                    {"five_day_ago_close", 6.1}, {"pe_ttm", 12.5}, {"pe", 13.0}, {"pb", 1.1}});
  return nlohmann::json{{"data_version", "bench"}, {"rows", rows}}.dump();
}

// Owns the temporary tree and keeps the uncompressed snapshot text, so the decode benchmarks work
// on the same bytes that the gzip file holds.
struct Fixture {
  fs::path root;
  orv::RuntimeEnv env;
  std::string snapshot;
  fs::path snapshot_file;

  Fixture() {
    // The process id keeps two runs at the same time out of each other's files.
    root = fs::temp_directory_path() / ("orvanta-snapshot-bench-" + std::to_string(::getpid()));
    env.app_data_dir = root / "data";
    env.resource_dir = root / "res";
    snapshot = snapshot_text();
    // env must have its directories by now, because the path is worked out from it.
    snapshot_file = orv::market::quote_snapshot_paths(env)[0];
    orv::test::write_gz_file(snapshot_file, snapshot);
    orv::test::write_gz_file(orv::test::market_cache_file(env.app_data_dir, "market-universe.json.gz"), universe_text());
    orv::test::write_gz_file(orv::test::market_cache_file(env.app_data_dir, "market-fundamentals.json.gz"),
                             fundamentals_text());
  }
  ~Fixture() {
    // With an error_code a failed delete is ignored; the throwing overload could end the process
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared by all benchmarks, which fetch it before their timed loop so
// that writing the files is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

orv::market::WallTime now() { return std::chrono::system_clock::now(); }

void BM_ColdLoadSnapshotQuotes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Inside the loop on purpose: without it only the first pass would be cold. It drops the
    // process's own cache, not the system's file cache.
    orv::market::clear_file_generations();
    auto quotes = orv::market::load_snapshot_quotes(f.env, now());
    // The size check also catches rows lost or merged by the join, which would make the figure
    // look better than it is.
    if (!quotes || (*quotes)->quotes.size() != kRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(quotes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ColdLoadSnapshotQuotes)->Unit(benchmark::kMillisecond);

void BM_TypedDecodeSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto doc = orv::market::decode_quote_snapshot(f.snapshot);
    if (!doc || doc->rows.size() != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Throughput is counted in decompressed bytes, the same measure as the nlohmann reference, so
  // the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.snapshot.size()));
}
BENCHMARK(BM_TypedDecodeSnapshot)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannParseSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The value dies at the end of the pass, so freeing the tree is part of the time.
    auto value = nlohmann::json::parse(f.snapshot);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.snapshot.size()));
}
BENCHMARK(BM_ReferenceNlohmannParseSnapshot)->Unit(benchmark::kMillisecond);

void BM_WarmLoadSnapshotQuotes(benchmark::State& state) {
  Fixture& f = fixture();
  (void)orv::market::load_snapshot_quotes(f.env, now());
  // The load just above is not timed. It fills the cache even when a filter runs this benchmark
  // alone.
  for (auto _ : state) {
    auto quotes = orv::market::load_snapshot_quotes(f.env, now());
    benchmark::DoNotOptimize(quotes);
  }
}
BENCHMARK(BM_WarmLoadSnapshotQuotes)->Unit(benchmark::kMicrosecond);

// python3: json.loads(gzip.open(f).read()) of the snapshot file, best of 20.
void print_python_reference() {
  Fixture& f = fixture();
  // The script is in double quotes for the shell, so it must not contain a dollar sign or
  // backtick. It prints milliseconds and rows per second: a best time of 0.05 s over 5,500 rows
  // gives "50.000 110000".
  std::string cmd =
      "python3 -c \"import gzip,json,time,sys\n"
      "best=1e9\n"
      "for _ in range(20):\n"
      "  t=time.perf_counter(); d=json.loads(gzip.open(sys.argv[1]).read()); best=min(best,time.perf_counter()-t)\n"
      "print('%.3f %.0f' % (best*1000, len(d['rows'])/best))\" '" +
      f.snapshot_file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return;
  char line[128] = {0};
  // Without python3 the pipe yields no line, so nothing is printed and the benchmarks still run.
  if (std::fgets(line, sizeof line, p)) {
    double ms = 0, rows_per_s = 0;
    if (std::sscanf(line, "%lf %lf", &ms, &rows_per_s) == 2)
      std::printf("reference python3 json.loads(gzip.open(f).read()): %.3f ms per file, %.0f rows/s (%d rows)\n", ms,
                  rows_per_s, kRows);
  }
  ::pclose(p);
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the python figure is printed before the benchmark
// table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_python_reference();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
