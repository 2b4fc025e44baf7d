// Futures history planning and execution: plan_history over 5,000 objects,
// and the `history_objects` operation from request text to reply text over
// 50,000 one-minute rows in 10 objects, beside nlohmann-json parsing the same
// request and dumping the same reply in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "derive/rule_assets.hpp"
#include "futures_window/window_selection.hpp"
#include "history_execution/history_execution.hpp"
#include "history_plan/history_planner.hpp"
#include "history_requests.hpp"
#include "json_reader.hpp"

namespace {

// Measures futures history planning alone, then a whole history request from text to text, on
// synthetic data for one contract. A generated authority index describes back-to-back objects of
// one-minute rows, and the planner picks from it for a query. For the full operation, the planned
// objects are filled with rows and written once as request text, which the engine benchmark and
// the nlohmann-json reference then share. That shared text is built on first use, outside the
// timed loops.
constexpr std::int64_t kBenchStart = 1758067200;  // 2025-09-17 00:00 UTC
const std::string kBenchCanonical = "future:XSGE:RB2510";

// Objects follow each other without gap or overlap. With 10 rows each, object 0 covers start+60 to
// start+600 and object 1 covers start+660 to start+1200.
cme::ResolvedAuthorityIndex bench_authority(int objects, int rows_per_object) {
  cme::ResolvedAuthorityIndex a;
  a.generation = "gen";
  a.manifest_sha256 = std::string(64, 'm');
  a.through_trading_date = "2025-12-31";
  // The rule, calendar and ABI identities come from the engine's own functions and constants, so
  // they follow the build instead of going stale as literals.
  a.rule_sha256 = cme::embedded_rules_identity_current();
  a.calendar_sha256 = cme::embedded_calendar_identity();
  a.engine_abi = std::string(cme::kClientEngineAbi);
  a.coverage_catalog_sha256 = std::string(64, 'c');
  cme::ResolvedInstrument inst;
  inst.stable.canonical = kBenchCanonical;
  inst.stable.first_trading_date = "2025-09-17";
  inst.stable.source_start_ts = kBenchStart;
  for (int i = 0; i < objects; ++i) {
    cme::HistoryObject o;
    o.key = "objects/" + std::to_string(i);
    o.bytes = 1000;
    o.sha256 = std::string(64, 'a');
    o.period = "1m";
    o.segment = "sealed";
    o.rows = static_cast<std::uint64_t>(rows_per_object);
    o.t_min = kBenchStart + 60 + static_cast<std::int64_t>(i) * rows_per_object * 60;
    // Both ends are inclusive, so n rows span n - 1 minutes.
    o.t_max = o.t_min + (rows_per_object - 1) * 60;
    o.first_trading_date = 20250917;
    inst.stable.sealed_objects["1m"].push_back(o);
  }
  inst.active.canonical = kBenchCanonical;
  inst.active.price_mode = "raw_unadjusted";
  inst.active.source_contract = "tdx-exhq";
  inst.active.selected_first_trading_date = "2025-09-17";
  inst.active.selected_last_trading_date = "2025-09-17";
  a.instruments[kBenchCanonical] = inst;
  return a;
}

void BM_PlanHistory5000Objects(benchmark::State& state) {
  const auto authority = bench_authority(5000, 10);
  // Equal to the last object's t_max: 5000 * 10 * 60 = 3,000,000 seconds after the start. The
  // query therefore covers the final day of the series.
  const std::int64_t end = kBenchStart + 5000LL * 10 * 60;
  const cme::HistoryPlanQuery query{kBenchCanonical, "1", end - 86400, end, 2000};
  for (auto _ : state) {
    auto plan = cme::plan_history(authority, query);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanHistory5000Objects)->Unit(benchmark::kMicrosecond);

// The request text of 10 objects of 5,000 rows, all inside the window.
const std::string& bench_objects_request() {
  // A function-local static, so the costly build runs once and later callers get the same string.
  static const std::string text = [] {
    const auto authority = bench_authority(10, 5000);
    cme::HistoryObjectsRequest request;
    request.context.request_id = "bench";
    request.context.target = {kBenchCanonical, "1", cme::PriceMode::kRawUnadjusted};
    request.context.from = kBenchStart;
    // The last of the 50,000 rows lies at start + 50000 * 60, one minute before this end, so the
    // window holds them all.
    request.context.to = kBenchStart + 50001 * 60;
    request.context.countback = 100;
    request.context.plan_revision = authority.manifest_sha256;
    request.context.window_contract = std::string(cme::kWindowContract);
    // Planned with the same range and countback as the context above; change them together, or the
    // plan no longer belongs to its request.
    request.plan = *cme::plan_history(authority, {kBenchCanonical, "1", request.context.from, request.context.to, 100});
    for (const auto& planned : request.plan.objects) {
      cme::DecodedHistoryObject object;
      // Key, size and hash are copied from the plan, so each supplied object matches its planned
      // entry.
      object.key = planned.key;
      object.bytes = planned.bytes;
      object.sha256 = planned.sha256;
      // The inclusive end matters: 4,999 steps of 60 seconds give 5,000 rows.
      for (std::int64_t t = planned.t_min; t <= planned.t_max; t += 60) {
        cme::SourceRow r{t, 3500.5, 3502.0, 3499.0, 3501.25, 12, 40000, 20250917};
        object.rows.push_back({r, std::nullopt});
      }
      request.objects.push_back(std::move(object));
    }
    return cme::write_json(cme::write_request(request));
  }();
  return text;
}

// Each step's result is dereferenced directly, so the text has to be one that the engine parses,
// reads and answers.
std::string bench_history_objects_reply(const std::string& text) {
  auto doc = cme::JsonDocument::parse(text);
  auto request = cme::read_history_objects_request(doc->root());
  auto answer = cme::handle_history_objects_request(std::move(*request));
  return cme::write_json(*answer);
}

void BM_HistoryObjects50kRows(benchmark::State& state) {
  const std::string& text = bench_objects_request();
  // One untimed call first checks that a reply of plausible size comes back; after SkipWithError
  // the loop below runs no iterations.
  if (bench_history_objects_reply(text).size() < 1000) state.SkipWithError("no reply");
  for (auto _ : state) {
    auto reply = bench_history_objects_reply(text);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_HistoryObjects50kRows)->Unit(benchmark::kMillisecond);

void BM_HistoryObjects50kRowsNlohmannReference(benchmark::State& state) {
  const std::string& text = bench_objects_request();
  // The reply is produced and parsed before timing, so the loop pays only for parsing the request
  // and dumping the reply.
  const nlohmann::json reply = nlohmann::json::parse(bench_history_objects_reply(text));
  for (auto _ : state) {
    auto request = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(request);
    auto out = reply.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HistoryObjects50kRowsNlohmannReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
