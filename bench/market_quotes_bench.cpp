// GET /quotes and GET /search figures.
//
// Quotes: 50 stock symbols over a 6,000-row snapshot whose file does not
// change between requests, through the real service over loopback, and the
// in-process lookup through the per-generation symbol index beside the
// reference in the same run: the same payload built by scanning every row for
// every symbol.
//
// Search: one- and three-character queries over a 12,000-instrument catalog,
// in process through the per-catalog index and over loopback, beside the
// reference: the plain scan that normalises every text per request.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market/quote_disk_snapshot.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market/symbol_search.hpp"
#include "backend/market/symbol_test_catalog.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNowSecs = 1704247200;  // a Wednesday, 10:00 China time
constexpr int kSnapshotRows = 6000;
constexpr int kQuoteSymbols = 50;

// Records each iteration's time and reports the median as "p50_us".
class P50 {
 public:
  explicit P50(benchmark::State& state) : state_(state) {}
  ~P50() {
    if (samples_.empty()) return;
    std::nth_element(samples_.begin(), samples_.begin() + samples_.size() / 2, samples_.end());
    state_.counters["p50_us"] = samples_[samples_.size() / 2];
  }
  template <class F>
  void time(F&& f) {
    auto t0 = Clock::now();
    f();
    samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

std::vector<orv::market::CatalogInstrument> bench_instruments() {
  // 12,000 instruments: generated stocks with the hand-made kinds.
  auto rows = orv::market::testing::generated_stocks(12'000 - 28);
  for (auto& r : orv::market::testing::symbol_test_instruments()) rows.push_back(std::move(r));
  return rows;
}

std::string snapshot_text() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < kSnapshotRows; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%06d", (i % 3 == 0 ? 601000 : i % 3 == 1 ? 2000 : 930000) + i / 3);
    double p = 5.0 + (i % 400) * 0.13;
    rows.push_back({{"symbol", code}, {"price", p}, {"prev_close", p * 0.98}, {"open", p * 0.99},
                    {"high", p * 1.02}, {"low", p * 0.97}, {"volume", 12345 + i}, {"amount", 1.2345e8 + i},
                    {"turnover", 1.5}});
  }
  return nlohmann::json{{"quote_ts", "2024-01-03T10:00:00+08:00"}, {"rows", rows}}.dump();
}

// 50 symbols spread over the file, the last ones near its end.
std::vector<std::string> quote_symbols() {
  std::vector<std::string> out;
  for (int k = 0; k < kQuoteSymbols; ++k) {
    int i = (k * (kSnapshotRows / kQuoteSymbols) + 119) % kSnapshotRows;
    char code[16];
    std::snprintf(code, sizeof code, "%06d", (i % 3 == 0 ? 601000 : i % 3 == 1 ? 2000 : 930000) + i / 3);
    out.push_back(code);
  }
  return out;
}

struct BenchService {
  orv::test::TempDir logs, data;
  orv::AppStateHandle state;
  std::unique_ptr<orv::test::LoopbackServer> server;
  std::string quotes_target;

  BenchService() {
    orv::market::market_catalog_slot().clear();
    (void)orv::market::market_catalog_slot().install(bench_instruments());
    server = std::make_unique<orv::test::LoopbackServer>([this](std::uint16_t port) {
      state = orv::make_app_state(orv::history::testing::history_service_inputs(port, "token", logs.path(),
                                                                                data.path(), 1));
      state->market_data_clock = [] { return orv::market::WallTime(std::chrono::seconds(kNowSecs)); };
      return std::shared_ptr<const orv::http::Router>(orv::build_router(state));
    });
    const auto path = orv::market::quote_snapshot_paths(state->runtime)[0];
    orv::test::write_gz_file(path, snapshot_text());
    struct timespec times[2] = {{kNowSecs - 30, 0}, {kNowSecs - 30, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    std::string joined;
    for (const auto& s : quote_symbols()) joined += (joined.empty() ? "" : ",") + s;
    quotes_target = "/quotes?symbols=" + joined;
  }
};

BenchService& service() {
  static BenchService s;
  return s;
}

const orv::market::QuoteSnapshotDocument& bench_snapshot() {
  static const auto doc = *orv::market::decode_quote_snapshot(snapshot_text());
  return doc;
}

void BM_QuotesLoopbackWarm(benchmark::State& state) {
  auto& s = service();
  orv::test::HttpTestClient client(s.server->port());
  auto first = client.request("GET", s.quotes_target);  // the first request decodes the file
  if (first.status != 200 || first.body.find("\"error\"") != std::string::npos) {
    state.SkipWithError("quotes did not answer from the snapshot");
    return;
  }
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] {
      auto r = client.request("GET", s.quotes_target);
      benchmark::DoNotOptimize(r.body.size());
    });
}
BENCHMARK(BM_QuotesLoopbackWarm)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_QuotesPayloadIndexed(benchmark::State& state) {
  const auto& doc = bench_snapshot();
  const auto symbols = quote_symbols();
  const orv::market::FloatShareTable floats;
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] { benchmark::DoNotOptimize(orv::market::disk_quotes_payload(doc, symbols, nullptr, floats)); });
}
BENCHMARK(BM_QuotesPayloadIndexed)->Unit(benchmark::kMicrosecond);

// Reference: the same payload with every symbol scanning all rows.
void BM_ReferenceQuotesPayloadScan(benchmark::State& state) {
  const auto& doc = bench_snapshot();
  const auto symbols = quote_symbols();
  const orv::market::FloatShareTable floats;
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] {
      std::string out = "{\"d\":[";
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) out += ',';
        const std::string code = orv::market::quote_lookup_code(nullptr, symbols[i]);
        orv::market::append_disk_quote_entry(out, symbols[i], code, orv::market::quote_row_by_scan(doc, code),
                                             nullptr, floats);
      }
      out += "],\"s\":\"ok\"}";
      benchmark::DoNotOptimize(out);
    });
}
BENCHMARK(BM_ReferenceQuotesPayloadScan)->Unit(benchmark::kMicrosecond);

// The lookups alone: 50 symbols by index, and by the scan.
void BM_QuotesLookupIndexed(benchmark::State& state) {
  const auto& doc = bench_snapshot();
  const auto symbols = quote_symbols();
  for (auto _ : state)
    for (const auto& s : symbols) benchmark::DoNotOptimize(orv::market::quote_row_by_symbol(doc, s));
}
BENCHMARK(BM_QuotesLookupIndexed)->Unit(benchmark::kMicrosecond);

void BM_ReferenceQuotesLookupScan(benchmark::State& state) {
  const auto& doc = bench_snapshot();
  const auto symbols = quote_symbols();
  for (auto _ : state)
    for (const auto& s : symbols) benchmark::DoNotOptimize(orv::market::quote_row_by_scan(doc, s));
}
BENCHMARK(BM_ReferenceQuotesLookupScan)->Unit(benchmark::kMicrosecond);

const char* search_query_of(int which) { return which == 1 ? "query=6" : "query=gen%20602"; }

void BM_SearchInProcess(benchmark::State& state) {
  auto catalog = std::make_shared<const orv::market::MarketCatalog>(bench_instruments());
  auto query = *orv::market::read_symbol_search_query(search_query_of(state.range(0)));
  (void)orv::market::symbol_search_index(catalog);  // built once per catalog
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] {
      auto index = orv::market::symbol_search_index(catalog);
      benchmark::DoNotOptimize(orv::market::symbol_search_text(*catalog, *index, query));
    });
}
BENCHMARK(BM_SearchInProcess)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_ReferenceSearchScan(benchmark::State& state) {
  orv::market::MarketCatalog catalog(bench_instruments());
  auto query = *orv::market::read_symbol_search_query(search_query_of(state.range(0)));
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] { benchmark::DoNotOptimize(orv::market::symbol_search_scan_text(catalog, query)); });
}
BENCHMARK(BM_ReferenceSearchScan)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_SearchLoopback(benchmark::State& state) {
  auto& s = service();
  orv::test::HttpTestClient client(s.server->port());
  const std::string target = std::string("/search?") + search_query_of(state.range(0));
  if (client.request("GET", target).status != 200) {
    state.SkipWithError("search failed");
    return;
  }
  P50 p50(state);
  for (auto _ : state)
    p50.time([&] { benchmark::DoNotOptimize(client.request("GET", target).body.size()); });
}
BENCHMARK(BM_SearchLoopback)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
