// The back-test journal's hot paths, each beside a reference in the same run.
// - BM_JournalStats: backtest_stats over 2,000 closed signals of about 50 kB
//   each; BM_ReferenceStatsGenericParse: nlohmann-json parsing the same index
//   and signal files.
// - BM_JournalExport: backtest_export of the same journal;
//   BM_ReferenceExportGenericParseDump: nlohmann-json parse of the same files
//   and one dump of a document holding them.
// - BM_JournalTradeUpdate: update_trade on a signal with 500 trades in an
//   index of 5,000 entries; BM_ReferenceTradeUpdateBareWrites: write, fsync and
//   rename of the same two files' bytes (with the folder fsync).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backtest/journal_records.hpp"
#include "backend/backtest/journal_stats.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;

std::string bench_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal in its own temporary data folder.
struct BenchJournal {
  test::TempDir data, logs;
  AppStateHandle state;
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;  // index first, then the signals

  BenchJournal() {
    state = make_app_state(history::testing::history_service_inputs(1, "t", logs.path(), data.path(), 1));
    dir = data.path() / "backtest";
  }
};

json bench_trade(const std::string& sid, int i) {
  json t = json::object();
  t["trade_id"] = "trd_" + std::to_string(100000 + i);
  t["signal_id"] = sid;
  t["buy_price"] = 10.0 + i % 7;
  t["sell_price"] = 10.5 + i % 5;
  t["initial_stop_loss"] = 9.5;
  t["current_stop_loss"] = 9.75;
  t["pnl_pct"] = 1.25 * (i % 9) - 4;
  t["r_multiple"] = 0.5 * (i % 5) - 1;
  t["hold_bars"] = i % 40;
  t["hold_days"] = i % 8;
  t["status"] = i % 4 == 0 ? "持仓中" : "已平仓";
  t["buy_time"] = "2024-01-02 10:30";
  t["sell_time"] = "2024-01-05 14:00";
  t["buy_ts"] = 1704162600 + i;
  t["sell_ts"] = 1704441600 + i;
  t["exit_method"] = "止盈";
  t["exit_reason"] = "目标位到达，按计划分批离场";
  t["pending_trigger"] = nullptr;
  t["created_at"] = 1704162600;
  t["updated_at"] = 1704441600;
  return t;
}

json bench_signal(const std::string& sid, int trades) {
  json s = json::object();
  s["signal_id"] = sid;
  s["stock_code"] = "600519";
  s["stock_name"] = "贵州茅台";
  s["signal_date"] = "2024-01-02";
  s["signal_time"] = "10:30";
  s["signal_ts"] = 1704162600;
  s["timeframe"] = 30;
  s["status"] = "已结束";
  s["batch_id"] = "btbatch_0000000001";
  s["source_batch_id"] = "";
  s["replay_start_ts"] = 1704000000;
  s["replay_end_ts"] = 1705000000;
  s["pre_plan"] = {{"note", "突破后回踩确认再入场"}, {"target", 12.5}};
  s["post_review"] = json::object();
  s["review_form"] = {{"notes", "执行到位"}, {"veto_items", json::array({"无否决"})}};
  s["trades"] = json::array();
  for (int i = 0; i < trades; ++i) s["trades"].push_back(bench_trade(sid, i));
  s["created_at"] = 1704162600;
  s["updated_at"] = 1705000000;
  backtest::recompute_signal_totals(s);
  return s;
}

BenchJournal& stats_journal() {
  static BenchJournal* j = [] {
    auto* b = new BenchJournal();
    json index = json::array();
    json one = bench_signal("sig_0", 50);
    for (int i = 0; i < 2000; ++i) {
      std::string sid = "sig_" + std::to_string(i);
      one["signal_id"] = sid;
      for (auto& t : one["trades"]) t["signal_id"] = sid;
      index.push_back(backtest::build_index_entry(one));
      auto path = b->dir / ("bt_" + sid + ".json");
      backtest::write_json_atomic(path, one, "backtest_signal", backtest::kSignalLimit);
      b->files.push_back(path);
    }
    backtest::write_json_atomic(b->dir / "index.json", index, "backtest_index", backtest::kIndexLimit);
    b->files.insert(b->files.begin(), b->dir / "index.json");
    return b;
  }();
  return *j;
}

void BM_JournalStats(benchmark::State& state) {
  auto& j = stats_journal();
  for (auto _ : state) {
    auto stats = backtest::backtest_stats(*j.state, std::nullopt);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}

void BM_ReferenceStatsGenericParse(benchmark::State& state) {
  auto& j = stats_journal();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& f : j.files) n += json::parse(bench_read(f)).size();
    benchmark::DoNotOptimize(n);
  }
}

void BM_JournalExport(benchmark::State& state) {
  auto& j = stats_journal();
  for (auto _ : state) {
    auto doc = backtest::backtest_export(*j.state, std::nullopt);
    if (!doc) state.SkipWithError(doc.error().c_str());
    std::string body = doc->dump();
    benchmark::DoNotOptimize(body);
  }
}

void BM_ReferenceExportGenericParseDump(benchmark::State& state) {
  auto& j = stats_journal();
  for (auto _ : state) {
    json all = json::array();
    for (const auto& f : j.files) all.push_back(json::parse(bench_read(f)));
    std::string body = all.dump();
    benchmark::DoNotOptimize(body);
  }
}

BenchJournal& update_journal() {
  static BenchJournal* j = [] {
    auto* b = new BenchJournal();
    json index = json::array();
    json other = bench_signal("sig_x", 0);
    for (int i = 0; i < 5000; ++i) {
      other["signal_id"] = "sig_" + std::to_string(i);
      index.push_back(backtest::build_index_entry(other));
    }
    json target = bench_signal("sig_2500", 500);
    backtest::write_json_atomic(b->dir / "bt_sig_2500.json", target, "backtest_signal", backtest::kSignalLimit);
    backtest::write_json_atomic(b->dir / "index.json", index, "backtest_index", backtest::kIndexLimit);
    b->files = {b->dir / "bt_sig_2500.json", b->dir / "index.json"};
    return b;
  }();
  return *j;
}

void BM_JournalTradeUpdate(benchmark::State& state) {
  auto& j = update_journal();
  int n = 0;
  for (auto _ : state) {
    json body = {{"current_stop_loss", 9.5 + (n++ % 10) * 0.01}};
    auto out = backtest::update_trade(*j.state, "sig_2500", "trd_100250", body);
    if (!out || !out->found) state.SkipWithError("update failed");
  }
}

void bench_bare_write(const std::filesystem::path& target, const std::string& bytes) {
  auto temp = target.parent_path() / "bench.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

void BM_ReferenceTradeUpdateBareWrites(benchmark::State& state) {
  auto& j = update_journal();
  std::string signal = bench_read(j.files[0]);
  std::string index = bench_read(j.files[1]);
  for (auto _ : state) {
    bench_bare_write(j.files[0], signal);
    bench_bare_write(j.files[1], index);
  }
  state.counters["signal_kb"] = static_cast<double>(signal.size()) / 1024.0;
  state.counters["index_kb"] = static_cast<double>(index.size()) / 1024.0;
}

BENCHMARK(BM_JournalStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceStatsGenericParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceExportGenericParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalTradeUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceTradeUpdateBareWrites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
