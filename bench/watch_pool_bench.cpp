// The engine's "watch_pool_members" operation, request text to reply text:
// a 2,000-entry pool joined with a 5,000-row quote map, beside the reference
// of the same run, nlohmann-json parsing the same request, joining the same
// rows and dumping the same reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "executor_api/executor_api.hpp"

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

}  // namespace

BENCHMARK_MAIN();
