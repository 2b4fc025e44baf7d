// Market catalog figures: loading a 12,000-row synthetic universe from its gzip
// file, and classifying symbols against it, per call and per /history-like
// sequence (one request classifies its symbol four times: normalization, the
// A-share stock test, the ExHQ index test and the listing bound).
//
// Reference runs beside them: parsing the same JSON text alone with
// nlohmann-json, and the linear-scan classification the lookup tables replace.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/market_universe.hpp"

namespace {

using orv::market::MarketDataFolders;

std::string code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

// 3,900 stocks on each of SH, SZ, BJ, 200 funds and 100 SZ indices: 12,000 rows.
std::string universe_text() {
  nlohmann::json rows = nlohmann::json::array();
  const std::pair<const char*, int> markets[] = {{"SH", 600000}, {"SZ", 1}, {"BJ", 920000}};
  for (auto [exchange, base] : markets)
    for (int i = 0; i < 3900; ++i)
      rows.push_back({{"symbol", code6(base + i)}, {"name", std::string("股票") + code6(base + i)},
                      {"exchange", exchange}, {"security_type", "stock"}, {"list_date", "20000101"},
                      {"search_aliases", "GP" + code6(base + i)}});
  for (int i = 0; i < 200; ++i)
    rows.push_back({{"symbol", code6(i % 2 ? 159000 + i : 510000 + i)}, {"name", "基金"}, {"type", "etf"}});
  for (int i = 0; i < 100; ++i)
    rows.push_back({{"symbol", "SZ." + code6(399000 + i)}, {"name", "指数"}, {"security_type", "index"},
                    {"search_aliases", "CNI:" + code6(399000 + i)}});
  return nlohmann::json{{"data_version", "bench"}, {"rows", rows}}.dump();
}

struct Fixture {
  std::filesystem::path root;
  MarketDataFolders folders;
  std::string text;
  std::shared_ptr<const orv::market::MarketCatalog> catalog;

  Fixture() {
    root = std::filesystem::temp_directory_path() / ("orvanta-catalog-bench-" + std::to_string(::getpid()));
    folders = {root / "data", root / "res"};
    text = universe_text();
    auto file = folders.app_data_dir / "runtime" / "market_data_cache" / "market-universe.json.gz";
    std::filesystem::create_directories(file.parent_path());
    gzFile f = gzopen(file.c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
    auto rows = orv::market::market_catalog_load(folders);
    if (!rows) {
      std::fprintf(stderr, "load failed: %s\n", rows.error().message.c_str());
      std::abort();
    }
    catalog = std::make_shared<const orv::market::MarketCatalog>(std::move(*rows));
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Request symbols in the forms the page sends.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      std::string sh = code6(600000 + (i * 61) % 3900), sz = code6(1 + (i * 37) % 3900);
      switch (i % 8) {
        case 0: out.push_back(sh); break;
        case 1: out.push_back("sh" + sh); break;
        case 2: out.push_back(sz + ".SZ"); break;
        case 3: out.push_back("equity:SZ:" + sz); break;
        case 4: out.push_back("index:sz:" + code6(399000 + i % 100)); break;
        case 5: out.push_back(code6(399000 + i % 100)); break;
        case 6: out.push_back("CNI:" + code6(399000 + i % 100)); break;
        default: out.push_back("SH.000001"); break;  // no such row: the longest path
      }
    }
    return out;
  }();
  return q;
}

void BM_CatalogLoad(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = orv::market::market_catalog_load(f.folders);
    orv::market::MarketCatalog catalog(std::move(*rows));
    benchmark::DoNotOptimize(catalog.stock_count());
  }
  state.counters["rows"] = static_cast<double>(f.catalog->instruments().size());
}
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMillisecond);

void BM_ReferenceJsonParseOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.text).size());
}
BENCHMARK(BM_ReferenceJsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_ClassifyPerCall(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = queries();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto hit = orv::market::classify_catalog_symbol(*f.catalog, q[i++ % q.size()]);
    hits += hit.has_value();
    benchmark::DoNotOptimize(hit);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClassifyPerCall)->Unit(benchmark::kNanosecond);

void BM_ReferenceClassifyLinearScan(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = queries();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(orv::market::classify_catalog_symbol_scan(f.catalog->instruments(), q[i++ % q.size()]));
}
BENCHMARK(BM_ReferenceClassifyLinearScan)->Unit(benchmark::kMicrosecond);

void BM_ClassifyHistoryLikeSequence(benchmark::State& state) {
  auto& f = fixture();
  const auto& q = queries();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& symbol = q[i++ % q.size()];
    auto handle = f.catalog;  // one handle per request
    for (int step = 0; step < 4; ++step)
      benchmark::DoNotOptimize(orv::market::classify_catalog_symbol(*handle, symbol));
  }
}
BENCHMARK(BM_ClassifyHistoryLikeSequence)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
