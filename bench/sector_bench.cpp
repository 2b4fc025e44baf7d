// Sector view figures over 500 blocks of 20 to 500 members on a 5,500-row
// snapshot: warm block rankings and terrain through the real service over
// loopback, a panorama miss in process (live limit lists stubbed), and the
// star-map reply (range=all, member_limit=120) with its encoding.
//
// References in the same run: a naive form of the same algorithms that re-reads
// and re-parses every file into nlohmann-json values on each call and builds
// the reply as generic values; and nlohmann-json dumping the same star-map reply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/sectors/block_rankings.hpp"
#include "backend/sectors/block_snapshot.hpp"
#include "backend/sectors/market_panorama.hpp"
#include "backend/server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// kRows is also the modulus that picks block members below, so members always refer to a generated
// row.
constexpr int kRows = 5500;
constexpr int kBlocks = 500;

std::string code6(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}
// Gives 600000 to 602749 for the first 2750 rows and 2751 to 5500 for the rest, with no repeats,
// so a code identifies one row in all files.
int code_of(int i) { return i < 2750 ? 600000 + i : 1 + i; }

// Writes the market files and a block catalog, then starts the real service on them. Benchmarks
// reach it over HTTP through server or directly through state.
struct Fixture {
  fs::path root;
  orv::AppStateHandle state;
  std::unique_ptr<orv::test::LoopbackServer> server;

  Fixture() {
    root = fs::temp_directory_path() / ("orvanta-sector-bench-" + std::to_string(::getpid()));
    const fs::path data = root / "data";
    json rows = json::array(), universe = json::array(), fundamentals = json::array();
    for (int i = 0; i < kRows; ++i) {
      const double p = 5.0 + (i % 400) * 0.13;
      // Spreads changes from -10.00 to +10.00 percent in steps of 0.01. Row 0 gets -10.00; row 100
      // gets 3700 % 2001 = 1699, which is 6.99.
      const double change = ((i * 37) % 2001 - 1000) / 100.0;
      // The price is derived from prev_close and the change, so computing the percentage back from
      // the two returns the value chosen above.
      rows.push_back({{"symbol", code6(code_of(i))}, {"name", "股票" + code6(i)}, {"price", p * (1 + change / 100)},
                      {"prev_close", p}, {"open", p}, {"high", p * 1.05}, {"low", p * 0.95}, {"volume", 12345 + i},
                      {"amount", 1.2345e8 + i * 1000.0}, {"speed", (i % 50) / 10.0}, {"five_day_change_pct", change / 2}});
      universe.push_back({{"symbol", code6(code_of(i))}, {"name", "股票" + code6(i)}, {"exchange", i < 2750 ? "SH" : "SZ"},
                          {"board", "主板"}, {"status", "L"}, {"list_date", "20000101"}});
      fundamentals.push_back({{"stock_code", code6(code_of(i))}, {"float_shares", 1.0e9 + i}, {"total_shares", 2.0e9 + i},
                              {"prev_trade_volume", 1.5e4}});
    }
    // naive_quote_map spells out this same path, so the two have to change together.
    orv::test::write_gz_file(data / "runtime" / "market_snapshot_cache" / "latest_quotes.json.gz",
                             json{{"quote_ts", "2026-12-17T10:00:00+08:00"}, {"rows", rows}}.dump());
    orv::test::write_gz_file(orv::test::market_cache_file(data, "market-universe.json.gz"), json{{"rows", universe}}.dump());
    orv::test::write_gz_file(orv::test::market_cache_file(data, "market-fundamentals.json.gz"),
                             json{{"rows", fundamentals}}.dump());
    json blocks = json::array();
    for (int b = 0; b < kBlocks; ++b) {
      // Block 0 has 20 members, block 1 has 117 and block 5 has 20 + 485 % 481 = 24. As 97 and 481
      // share no factor, all sizes from 20 to 500 occur.
      const int members = 20 + (b * 97) % 481;  // 20 to 500
      json list = json::array();
      // Steps of 7 through the rows: block 0 takes rows 0, 7, 14 and block 1 takes 131, 138, 145.
      // 7 shares no factor with 5,500, so no block lists a code twice, while different blocks do
      // overlap.
      for (int m = 0; m < members; ++m) list.push_back(code6(code_of((b * 131 + m * 7) % kRows)));
      blocks.push_back({{"block_id", "88" + code6(b)}, {"name", "板块" + std::to_string(b)}, {"members", list}});
    }
    // The catalog is plain JSON, unlike the gzip files above, and naive_rank_blocks reads it with
    // an ordinary stream.
    orv::test::write_plain_file(data / "runtime" / "tdx_block_cache" / "gn.json",
                                json{{"updated_at", "u"}, {"data", blocks}}.dump());

    // The app state needs the port, so it is built in this callback, which receives it. The state
    // is also kept in the fixture for the benchmarks that skip HTTP.
    server = std::make_unique<orv::test::LoopbackServer>([this, data](std::uint16_t port) {
      orv::AppStateInputs in;
      in.runtime.inproc_port = port;
      in.runtime.app_data_dir = data;
      in.runtime.resource_dir = root / "res";
      in.runtime.log_dir = root / "logs";
      in.runtime.python_fallback_port = 1;
      in.backend_client = *orv::HttpClientHolder::create(orv::fresh_client_builder);
      in.transport_client = in.backend_client;
      state = orv::make_app_state(std::move(in));
      return std::shared_ptr<const orv::http::Router>(orv::build_router(state));
    });
  }
  ~Fixture() {
    // The server has to stop first, so that it is not still serving from the tree while it is
    // deleted.
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
};

// Built once, on the first benchmark that runs, before its timed loop starts.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// --- the naive reference: every file re-read into generic values per call ---

double naive_number(const json& v) {
  // Accepts a number or numeric text, so 2.5 and "2.5" give the same result. Anything else, such
  // as null, a bool or text that stod rejects, ends as NaN.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Reads all three files again on each call, indexes two of them by code and joins them onto the
// snapshot rows as generic values. This repeated work is what the reference is meant to cost.
json naive_quote_map(const fs::path& data) {
  json snapshot = *orv::market::read_gz_json_file(data / "runtime" / "market_snapshot_cache" / "latest_quotes.json.gz");
  json universe = *orv::market::read_gz_json_file(orv::test::market_cache_file(data, "market-universe.json.gz"));
  json fundamentals = *orv::market::read_gz_json_file(orv::test::market_cache_file(data, "market-fundamentals.json.gz"));
  json u = json::object(), f = json::object(), map = json::object();
  // Whole rows are copied into the index. A repeated code would leave the last row in place.
  for (auto& r : universe["rows"]) u[r["symbol"].get<std::string>()] = r;
  for (auto& r : fundamentals["rows"]) f[r["stock_code"].get<std::string>()] = r;
  for (auto& r : snapshot["rows"]) {
    const std::string code = r["symbol"];
    json q = r;
    // update overwrites keys present on both sides, so symbol and name come from the universe. The
    // contains check stops operator[] from adding a null entry for an unknown code.
    if (u.contains(code)) q.update(u[code]);
    const double price = naive_number(r["price"]), prev = naive_number(r["prev_close"]);
    // Row 100 has prev_close 18.0 and price 19.2582, which gives 1.2582 / 18.0 * 100 = 6.99.
    q["change_pct"] = (price - prev) / prev * 100;
    if (f.contains(code)) q["float_market_value"] = price * naive_number(f[code]["float_shares"]);
    map[code] = q;
  }
  return json{{"quote_ts", snapshot["quote_ts"]}, {"quotes", map}};
}

// Averages the members of each block, sorts the blocks and returns the first limit of them, going
// through naive_quote_map and the catalog file each time.
json naive_rank_blocks(const fs::path& data, std::size_t limit) {
  json loaded = naive_quote_map(data);
  std::ifstream in(data / "runtime" / "tdx_block_cache" / "gn.json");
  json catalog = json::parse(in);
  std::vector<json> rows;
  for (auto& block : catalog["data"]) {
    double sum = 0, amount = 0;
    int n = 0, up = 0, matched = 0;
    json top;
    for (auto& m : block["members"]) {
      auto it = loaded["quotes"].find(m.get<std::string>());
      // A member without a quote is left out of the mean, the amount and the counts.
      if (it == loaded["quotes"].end()) continue;
      ++matched;
      const double c = naive_number((*it)["change_pct"]);
      sum += c;
      ++n;
      up += c > 0;
      amount += naive_number((*it)["amount"]);
      // With <= a tie goes to the later member. Each new leader copies a whole quote.
      if (top.is_null() || naive_number(top["change_pct"]) <= c) top = *it;
    }
    // The change is a plain mean, not weighted by amount. Up ratio is rising members over matched
    // ones, so 7 of 20 gives 0.35. A block with no match yields zeros and an empty top symbol.
    rows.push_back({{"block_id", block["block_id"]}, {"block_name", block["name"]}, {"change_pct", n ? sum / n : 0.0},
                    {"amount", amount}, {"matched_count", matched}, {"up_ratio", matched ? up * 1.0 / matched : 0.0},
                    {"top_symbol", top.is_null() ? json("") : top["symbol"]}, {"quote_ts", loaded["quote_ts"]}});
  }
  // A stable sort keeps blocks with equal change in catalog order, so the ranking repeats from run
  // to run.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return naive_number(a["change_pct"]) > naive_number(b["change_pct"]);
  });
  json page = json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    // Ranks start at 1 and are set only on the rows that make the page.
    rows[i]["rank"] = i + 1;
    page.push_back(rows[i]);
  }
  // total counts all blocks before the cut: 500 here even when the page holds 100.
  return json{{"s", "ok"}, {"data", page}, {"total", rows.size()}};
}

// --- figures ---

void loopback_get(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  // Constructed outside the loop, so setting up the client is not timed.
  orv::test::HttpTestClient client(f.server->port());
  std::vector<double> ms;
  for (auto _ : state) {
    // Requests are also timed one by one, because the framework's own figure is a mean over all
    // passes.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.request("GET", target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  std::sort(ms.begin(), ms.end());
  // The middle sample, or the upper of the two middle ones for an even count: 4 samples give index
  // 2. A single slow first request hardly moves it, while it does raise the mean.
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
}

void BM_WarmBlockRankingsLoopback(benchmark::State& state) { loopback_get(state, "/market/blocks/rankings"); }
BENCHMARK(BM_WarmBlockRankingsLoopback)->Unit(benchmark::kMillisecond);

void BM_WarmTerrainLoopback(benchmark::State& state) { loopback_get(state, "/market/blocks/terrain"); }
BENCHMARK(BM_WarmTerrainLoopback)->Unit(benchmark::kMillisecond);

void BM_ReferenceNaiveBlockRankings(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // dump is inside the loop because the service's reply also has to be turned into text.
    std::string text = naive_rank_blocks(f.data(), 100).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReferenceNaiveBlockRankings)->Unit(benchmark::kMillisecond);

void BM_PanoramaMissInProcess(benchmark::State& state) {
  Fixture& f = fixture();
  // A ready-made limit payload is passed in, so the figure does not depend on fetching live lists.
  const orv::sectors::PanoramaLimitPayload limit{R"({"s":"ok","sections":{}})", ""};
  for (auto _ : state) {
    // Calls the assembly directly, so neither HTTP nor a stored reply enters the time.
    auto reply = orv::sectors::assemble_panorama(*f.state, orv::sectors::PanoramaCacheKey{"tdx", "gn", "", ""}, limit);
    if (!reply) state.SkipWithError("panorama failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PanoramaMissInProcess)->Unit(benchmark::kMillisecond);

// The same panorama steps, each reading the files again as generic values:
// four stock rankings, the block ranking and one member table.
void BM_ReferenceNaivePanorama(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    json out = json::object();
    // The four rankings use the same sort key, so they stand for the cost of four reads and sorts,
    // not for four different results.
    for (int k = 0; k < 4; ++k) {
      json loaded = naive_quote_map(f.data());
      std::vector<json> stocks;
      for (auto& [code, q] : loaded["quotes"].items()) stocks.push_back(q);
      // Sorts all 5,500 quotes to keep ten of them.
      std::stable_sort(stocks.begin(), stocks.end(), [&](const json& a, const json& b) {
        return naive_number(a["change_pct"]) > naive_number(b["change_pct"]);
      });
      // Safe to read as a cut only because there are more than ten stocks; resize would otherwise
      // fill up with nulls.
      stocks.resize(10);
      out["r" + std::to_string(k)] = stocks;
    }
    out["blocks"] = naive_rank_blocks(f.data(), 10);
    // Only the timestamp is kept, but the full join is paid for. With the four rankings and the
    // block ranking, one pass makes six joins, which is 18 gzip reads.
    out["members"] = naive_quote_map(f.data())["quote_ts"];
    std::string text = out.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReferenceNaivePanorama)->Unit(benchmark::kMillisecond);

// Shared by the three star-map benchmarks so that they measure the same reply.
orv::sectors::BlockSnapshotQuery star_map_query() {
  orv::sectors::BlockSnapshotQuery q;
  q.range = "all";
  q.member_limit = 120;
  return q;
}

void BM_StarMapAggregateAndEncode(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Aggregation runs in each pass here; the gap to BM_StarMapEncode shows its share of the time.
    auto reply = orv::sectors::aggregate_block_snapshot(*f.state, star_map_query());
    std::string text = orv::sectors::block_snapshot_json(*reply);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StarMapAggregateAndEncode)->Unit(benchmark::kMillisecond);

void BM_StarMapEncode(benchmark::State& state) {
  Fixture& f = fixture();
  // Aggregated once before the loop, so only the encoding is timed.
  auto reply = orv::sectors::aggregate_block_snapshot(*f.state, star_map_query());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orv::sectors::block_snapshot_json(*reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The reply does not change between passes, so the last text's size holds for all of them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StarMapEncode)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannDumpStarMap(benchmark::State& state) {
  Fixture& f = fixture();
  auto reply = orv::sectors::aggregate_block_snapshot(*f.state, star_map_query());
  // Parsed from the service's own encoding, so both encoders write the same content. The parse is
  // outside the timing.
  const json value = json::parse(orv::sectors::block_snapshot_json(*reply));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    // Measured on nlohmann's own text, whose length can differ from the service's because numbers
    // may be written differently.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReferenceNlohmannDumpStarMap)->Unit(benchmark::kMillisecond);

}  // namespace

// The standard main is enough here: the fixture builds itself on first use and nothing has to be
// printed beforehand.
BENCHMARK_MAIN();
