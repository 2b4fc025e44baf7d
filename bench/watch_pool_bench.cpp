// The engine's "watch_pool_members" operation, request text to reply text:
// a 2,000-entry pool joined with a 5,000-row quote map, beside the reference
// of the same run, nlohmann-json parsing the same request, joining the same
// rows and dumping the same reply.
//
// One change of the watch-pool store of 50 pools x 200 members, as a change
// route makes it (WatchPoolStoreChange: the document kept from the last
// write, the engine's "add_member" in place, the touched pool's text, the
// durable write of the pieces), with the time outside the write and of the
// write itself as counters; beside the earlier whole reload (load the file,
// the whole-store action, the whole text, the durable write), the same
// reload without its write, and the durable write of the same bytes alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/core/durable_file.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "bench_timing.hpp"
#include "executor_api/executor_api.hpp"
#include "support/test_paths.hpp"
#include "watch_pools.hpp"

namespace {

std::string wpb_code(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06d", 600000 + i);
  return buf;
}

std::string wpb_request() {
  std::string entries;
  for (int i = 0; i < 2000; ++i) {
    if (i) entries += ',';
    // Every third code of the map: the codes past its end get placeholder rows.
    entries += R"({"symbol":"SH)" + wpb_code(i * 3) + R"(","reason":"突破","source_type":"block",)"
               R"("source_block_id":"BK0001","source_block_name":"半导体","tags":["a","b"],"status":"active",)"
               R"("added_at":"2026-01-05T09:30:00+08:00","updated_at":"2026-01-05T09:30:00+08:00"})";
  }
  std::string metrics;
  for (int i = 0; i < 5000; ++i) {
    if (i) metrics += ',';
    const std::string code = wpb_code(i);
    metrics += '"' + code + R"(":{"id":")" + code + R"(","symbol":")" + code + R"(","name":"股票)" +
               std::to_string(i) + R"(","price":)" + std::to_string(10 + i % 97) + R"(.25,"change_pct":)" +
               std::to_string((i * 37) % 200 - 100) + R"(.5,"speed":0.12,"turnover":3.4,"volume_ratio":1.1,)"
               R"("amount":123456789.0,"five_day_change_pct":-2.5})";
  }
  return R"({"operation":"watch_pool_members","store":{"schema_version":1,"workspace_id":"default","items":[)"
         R"({"id":"default","name":"今日观察","updated_at":"2026-01-05T09:30:00+08:00","entries":[)" +
         entries + R"(]}]},"pool_id":"default","metrics":{)" + metrics +
         R"(},"snapshot":{"quote_ts":"2026-01-05 15:00:00","error":""},"metric":"change_pct","order":"desc"})";
}

const std::string& wpb_text() {
  static const std::string text = wpb_request();
  return text;
}

std::string wpb_digits(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  if (d.size() > 6) d.erase(0, d.size() - 6);
  return d;
}

void BM_WatchPoolMembersEntry(benchmark::State& state) {
  const std::string& text = wpb_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = cme::execute_request_json(text);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WatchPoolMembersEntry)->Unit(benchmark::kMillisecond);

void BM_WatchPoolMembersReferenceNlohmann(benchmark::State& state) {
  const std::string& text = wpb_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json request = nlohmann::json::parse(text);
    const nlohmann::json& pool = request["store"]["items"][0];
    const nlohmann::json& metrics = request["metrics"];
    const std::string metric = request["metric"].get<std::string>();
    nlohmann::json rows = nlohmann::json::array();
    std::vector<std::pair<double, std::size_t>> keys;
    for (const auto& entry : pool["entries"]) {
      const std::string code = wpb_digits(entry["symbol"].get<std::string>());
      auto quote = metrics.find(code);
      nlohmann::json row;
      if (quote != metrics.end()) {
        row = *quote;
      } else {
        row = {{"id", code}, {"symbol", code}, {"name", code}, {"price", nullptr}, {"change_pct", nullptr},
               {"speed", nullptr}, {"turnover", nullptr}, {"volume_ratio", nullptr}, {"amount", nullptr},
               {"five_day_change_pct", nullptr}};
      }
      row["watch_reason"] = entry["reason"];
      row["watch_tags"] = entry["tags"];
      row["watch_status"] = entry["status"];
      row["source_block_id"] = entry["source_block_id"];
      row["source_block_name"] = entry["source_block_name"];
      auto v = row.find(metric);
      keys.emplace_back(v != row.end() && v->is_number() ? v->get<double>() : -1e300, rows.size());
      rows.push_back(std::move(row));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    nlohmann::json data = nlohmann::json::array();
    std::size_t rank = 0;
    for (const auto& k : keys) {
      nlohmann::json& row = rows[k.second];
      row["member_rank"] = ++rank;
      row["member_tags"] = row["watch_tags"];
      data.push_back(std::move(row));
    }
    nlohmann::json value = {{"s", "ok"},
                            {"pool",
                             {{"id", pool["id"]},
                              {"name", pool["name"]},
                              {"entry_count", pool["entries"].size()},
                              {"updated_at", pool["updated_at"]}}},
                            {"metric", metric},
                            {"order", "desc"},
                            {"total", data.size()},
                            {"quote_ts", request["snapshot"]["quote_ts"]},
                            {"error", request["snapshot"]["error"]},
                            {"data", std::move(data)}};
    nlohmann::json reply = {{"ok", true}, {"value", std::move(value)}};
    std::string out = reply.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WatchPoolMembersReferenceNlohmann)->Unit(benchmark::kMillisecond);

// The input of the measured change: a member already there, replaced in place.
cme::JsonValue wpb_change_input() {
  cme::JsonValue input = cme::JsonValue::object();
  input.set("symbol", "SH" + wpb_code(25 * 200 + 7));
  input.set("reason", "再次关注");
  return input;
}

// A store of 50 pools x 200 members written to a fresh data folder.
struct WpbStoreFixture {
  orv::test::TempDir data;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  WpbStoreFixture() {
    cme::JsonValue store = cme::new_watch_pool_store("2026-01-05T09:30:00+08:00");
    auto& items = store["items"].as_array();
    for (int p = 0; p < 50; ++p) {
      cme::JsonValue pool = cme::JsonValue::object();
      pool.set("id", "pool-" + std::to_string(p));
      pool.set("name", "观察池" + std::to_string(p));
      pool.set("description", "");
      pool.set("created_at", "2026-01-05T09:30:00+08:00");
      pool.set("updated_at", "2026-01-05T09:30:00+08:00");
      cme::JsonValue entries = cme::JsonValue::array();
      for (int m = 0; m < 200; ++m) {
        cme::JsonValue e = cme::JsonValue::object();
        e.set("symbol", wpb_code(p * 200 + m));
        e.set("reason", "突破");
        e.set("source_type", "block");
        e.set("source_block_id", "BK0001");
        e.set("source_block_name", "半导体");
        e.set("tags", cme::JsonValue(cme::JsonValue::Array{"a", "b"}));
        e.set("status", "active");
        e.set("added_at", "2026-01-05T09:30:00+08:00");
        e.set("updated_at", "2026-01-05T09:30:00+08:00");
        entries.push_back(std::move(e));
      }
      pool.set("entries", std::move(entries));
      items.push_back(std::move(pool));
    }
    (void)orv::market::write_watch_pool_store(data.path(), store, 1);
  }
  // The change without its write; returns the file text to write.
  std::string change() const {
    auto loaded = orv::market::load_watch_pool_document(data.path(), data.path(), now);
    auto applied = cme::apply_watch_pool_action(std::move(loaded.store), "add_member", "pool-25", "",
                                                wpb_change_input(), "2026-01-05T10:00:00+08:00", 1767578400000);
    return orv::market::watch_pool_store_text(applied->as_object().at("store"));
  }
};

WpbStoreFixture& wpb_store() {
  static WpbStoreFixture fixture;
  return fixture;
}

std::int64_t wpb_next_ms() {
  static std::int64_t ms = 1;
  return ++ms;
}

void BM_WatchPoolChangeWhole(benchmark::State& state) {
  auto& f = wpb_store();
  using orv::bench::Clock;
  double change_s = 0, commit_s = 0;
  // One change first, so the timed ones start from the kept document.
  {
    auto change = orv::market::WatchPoolStoreChange::open(f.data.path(), f.data.path(), f.now);
    (void)change.apply("add_member", "pool-25", "", wpb_change_input(), "2026-01-05T10:00:00+08:00", 1767578400000);
    (void)change.commit(wpb_next_ms());
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto change = orv::market::WatchPoolStoreChange::open(f.data.path(), f.data.path(), f.now);
    auto applied = change.apply("add_member", "pool-25", "", wpb_change_input(), "2026-01-05T10:00:00+08:00",
                                1767578400000);
    const auto applied_at = Clock::now();
    auto written = change.commit(wpb_next_ms());
    const auto end = Clock::now();
    change_s += std::chrono::duration<double>(applied_at - start).count();
    commit_s += std::chrono::duration<double>(end - applied_at).count();
    if (!applied || !written || !change.from_memory()) {
      state.SkipWithError(!applied ? applied.error().message.c_str()
                          : !written ? written.error().message.c_str()
                                     : "the kept document was not taken");
      break;
    }
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["change_ms"] = change_s * 1000 / n;  // open + engine action + the pool's text
  state.counters["commit_ms"] = commit_s * 1000 / n;  // folder check, durable write, keep
  state.counters["file_bytes"] = static_cast<double>(f.change().size());
}
BENCHMARK(BM_WatchPoolChangeWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// The earlier change: the whole file loaded, acted on and written again as one text.
void BM_WatchPoolChangeWholeReload(benchmark::State& state) {
  auto& f = wpb_store();
  const auto target = orv::market::watch_pool_store_path(f.data.path());
  for (auto _ : state) {
    const std::string text = f.change();
    const std::int64_t ms = wpb_next_ms();
    const auto temp = target.parent_path() / ("watch_pools." + std::to_string(ms) + ".tmp");
    auto written = orv::durable_write_through_temp(temp, target, text);
    if (!written) state.SkipWithError(written.error().message.c_str());
  }
}
BENCHMARK(BM_WatchPoolChangeWholeReload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatchPoolChangeReloadWithoutWrite(benchmark::State& state) {
  auto& f = wpb_store();
  for (auto _ : state) {
    std::string text = f.change();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WatchPoolChangeReloadWithoutWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the durable write of the same bytes alone.
void BM_WatchPoolReferenceDurableWrite(benchmark::State& state) {
  auto& f = wpb_store();
  const std::string text = f.change();
  const auto target = orv::market::watch_pool_store_path(f.data.path());
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto temp = target.parent_path() / ("watch_pools.ref" + std::to_string(++n) + ".tmp");
    auto written = orv::durable_write_through_temp(temp, target, text);
    if (!written) state.SkipWithError(written.error().message.c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WatchPoolReferenceDurableWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in the pieces a kept change writes.
void BM_WatchPoolReferenceDurableWritePieces(benchmark::State& state) {
  auto& f = wpb_store();
  auto change = orv::market::WatchPoolStoreChange::open(f.data.path(), f.data.path(), f.now);
  (void)change.apply("add_member", "pool-25", "", wpb_change_input(), "2026-01-05T10:00:00+08:00", 1767578400000);
  const std::vector<std::string_view> pieces = change.text();
  const auto target = orv::market::watch_pool_store_path(f.data.path());
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto temp = target.parent_path() / ("watch_pools.refp" + std::to_string(++n) + ".tmp");
    auto written = orv::durable_write_through_temp(temp, target, pieces);
    if (!written) state.SkipWithError(written.error().message.c_str());
  }
  state.counters["pieces"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_WatchPoolReferenceDurableWritePieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
