// Candidate build of the native A-share engine for 1,000, 10,000 and 100,000
// one-minute bars: the sidecar's native rows read from a capabilities answer,
// built into a candidate (repair, sort, window, coverage, payload written and
// read back), the latest day overlaid and the turnover applied. The reference
// beside it is nlohmann-json dumping and parsing the same bars as a generic
// array of row objects, which is the least any reader of that answer does.
// BM_CandidateFromRows is the candidate alone, from rows read beforehand.
// BM_ServedPathStages times each stage of the served path for 10,000 and
// 100,000 bars.
// Runs under the service's allocator settings.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "backend/history/history_candidate_checks.hpp"
#include "backend/history/history_candidates.hpp"
#include "backend/history/history_capabilities_decode.hpp"
#include "backend/history/history_turnover.hpp"
#include "bench_main.hpp"

namespace {

using namespace orv::history;
using nlohmann::json;

constexpr int64_t kFirstDay = 1704153600;  // 2024-01-02 00:00 UTC

// `n` one-minute rows over whole A-share sessions, the answer holding them, and
// the request asking for all of them.
struct Fixture {
  json reply;
  HistoryQuery query;
  int64_t now = 0;
};

Fixture make_fixture(int64_t n) {
  Fixture f;
  json rows = json::array();
  int64_t day = kFirstDay;
  int64_t made = 0;
  while (made < n) {
    for (int m = 0; m < 240 && made < n; ++m, ++made) {
      int64_t minute = m < 120 ? 90 + m : 300 + (m - 120);  // 09:31.. and 13:01.. Beijing, as UTC offsets
      int64_t t = day + (minute + 1) * 60;
      double p = 10 + (made % 50) * 0.01;
      rows.push_back({{"t", t}, {"o", p}, {"h", p + 0.02}, {"l", p - 0.02}, {"c", p + 0.01}, {"v", 1000 + made % 7},
                      {"a", 10000.5}});
    }
    day += 86400;
  }
  f.reply = {{"detail", {{"native_history_bars", rows}}}, {"pytdx", {{"native_history_source_exhausted", true}}}};
  f.query.symbol = "600000";
  f.query.resolution = "1";
  f.query.from = kFirstDay;
  f.query.to = day;
  f.query.countback = n;
  f.now = day + 400 * 86400;  // historical: no live retiming
  return f;
}

void BM_CandidateBuild(benchmark::State& state) {
  Fixture f = make_fixture(state.range(0));
  for (auto _ : state) {
    auto rows = capability_native_bars(f.reply, "native_history_bars");
    auto listing = native_history_exhausted_from(f.reply, rows);
    HistoryCandidate c = sidecar_native_history_candidate(f.query, rows, {}, listing, f.now);
    c = apply_outstanding_share_turnover(std::move(c), f.query, {{0, 1e9}}, f.now);
    benchmark::DoNotOptimize(c.bars.data());
    if (c.error) state.SkipWithError(c.error->c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The candidate alone, from rows read beforehand, as the served path builds
// it from the rows its decoder wrote: BM_CandidateBuild without the walk of
// the generic JSON value (about three quarters of its time at 100,000 bars).
void BM_CandidateFromRows(benchmark::State& state) {
  Fixture f = make_fixture(state.range(0));
  const auto rows = capability_native_bars(f.reply, "native_history_bars");
  const auto listing = native_history_exhausted_from(f.reply, rows);
  for (auto _ : state) {
    HistoryCandidate c = sidecar_native_history_candidate(f.query, rows, {}, listing, f.now);
    c = apply_outstanding_share_turnover(std::move(c), f.query, {{0, 1e9}}, f.now);
    benchmark::DoNotOptimize(c.bars.data());
    if (c.error) state.SkipWithError(c.error->c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReferenceJsonDumpParse(benchmark::State& state) {
  Fixture f = make_fixture(state.range(0));
  const json& rows = f.reply["detail"]["native_history_bars"];
  for (auto _ : state) {
    std::string text = rows.dump();
    json back = json::parse(text);
    benchmark::DoNotOptimize(back.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The answer's text as the sidecar writes it: prices on a 0.01 grid in their
// shortest form ("10.21"), amounts with two decimals, whole volumes as floats.
std::string sidecar_answer_text(int64_t n) {
  json rows = json::array();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t t = kFirstDay + (i / 240) * 86400 + (90 + i % 240) * 60;
    const double p = static_cast<double>(1000 + i % 50) / 100.0;
    const double v = static_cast<double>(100 * (5 + i % 4000));
    rows.push_back({{"t", t}, {"o", p}, {"h", p + 0.02}, {"l", p - 0.02}, {"c", p}, {"v", v},
                    {"a", std::round(v * p * 100.0) / 100.0}});
  }
  json reply = {{"s", "ok"}, {"detail", {{"native_history_bars", rows}}}, {"pytdx", {{"native_history_rows", n}}}};
  return reply.dump();
}

// The one-pass decode of the answer's text into rows, as the served path reads
// it; beside it the generic parse of the same text.
void BM_CapabilitiesDecode(benchmark::State& state) {
  const std::string text = sidecar_answer_text(state.range(0));
  for (auto _ : state) {
    std::string body = text;
    auto answer = decode_source_capabilities(body);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer->native_history_bars.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(text.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReferenceCapabilitiesParse(benchmark::State& state) {
  const std::string text = sidecar_answer_text(state.range(0));
  for (auto _ : state) {
    json value = json::parse(text);
    benchmark::DoNotOptimize(value.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}


// The served path of a historical request in this process, stage by stage
// (mean ms of each as counters): the answer decoded, the candidate built, the
// turnover applied, the servable check, the reply text written, all freed.
void BM_ServedPathStages(benchmark::State& state) {
  const std::string text = sidecar_answer_text(state.range(0));
  const Fixture f = make_fixture(state.range(0));
  using Clock = std::chrono::steady_clock;
  enum { kDecode, kCandidate, kTurnover, kCheck, kWrite, kFree, kStages };
  double spent[kStages] = {};
  for (auto _ : state) {
    Clock::time_point at[kStages + 1];
    at[0] = Clock::now();
    std::string body = text;
    auto answer = decode_source_capabilities(body);
    at[1] = Clock::now();
    HistoryCandidate c = sidecar_native_history_candidate(f.query, answer->native_history_bars, {}, std::nullopt, f.now);
    at[2] = Clock::now();
    c = apply_outstanding_share_turnover(std::move(c), f.query, {{0, 1e9}}, f.now);
    at[3] = Clock::now();
    const bool servable = is_servable_candidate_reply(f.query, c, kSidecarNativeLabel, f.now);
    at[4] = Clock::now();
    HistoryReplyPayload reply = servable_candidate_payload(c);
    at[5] = Clock::now();
    benchmark::DoNotOptimize(reply.text.data());
    if (!servable) state.SkipWithError("the candidate is not servable");
    {
      [[maybe_unused]] auto gone = std::move(c);
      [[maybe_unused]] auto gone_reply = std::move(reply);
      [[maybe_unused]] auto gone_answer = std::move(answer);
    }
    at[6] = Clock::now();
    for (int s = 0; s < kStages; ++s) spent[s] += std::chrono::duration<double, std::milli>(at[s + 1] - at[s]).count();
  }
  const char* names[kStages] = {"decode_ms", "candidate_ms", "turnover_ms", "check_ms", "write_ms", "free_ms"};
  for (int s = 0; s < kStages; ++s) state.counters[names[s]] = spent[s] / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ServedPathStages)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapabilitiesDecode)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceCapabilitiesParse)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandidateBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandidateFromRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceJsonDumpParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
