// Source-session store benchmarks: an update (one minute merged on top of the
// stored symbol revision) and a full snapshot of a 555-minute day (night
// session to 02:30), each from 1 owner as the reference and from 8 owners on
// 8 threads at once. The store serialises every operation behind one lock, so
// the 8-owner figure shows what that lock costs under contention.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "hk_history/hk_rules.hpp"

namespace {

using namespace cme;

constexpr const char* kCanonical = "future:XSGE:AU2612";
constexpr const char* kDay = "2025-11-04";

// Resolved once and shared by all threads. The language makes the initialisation of a local static
// safe when several threads arrive at once, and after that the vector is only read.
const std::vector<std::int64_t>& minute_ends() {
  static const std::vector<std::int64_t> ends =
      resolve_trading_session(load_default_session_engine().value(), kCanonical, kDay).value().minute_ends;
  return ends;
}

// Everything except the symbol revision is constant, so successive calls differ in nothing else.
FuturesViewIdentity identity(std::uint64_t revision) {
  FuturesViewIdentity id;
  id.canonical = kCanonical;
  id.trading_day = kDay;
  id.rules = {embedded_rules_identity_current(), embedded_calendar_identity()};
  id.catalog_revision = "bench";
  id.source_contract = futures_source_profile(kCanonical)->minute_source_contract;
  id.symbol_revision = revision;
  return id;
}

// High and low are taken from the open of 500 and the close, so the bar is consistent for any
// close: 500.8 gives high 500.8 and low 500.
FuturesMinute minute(std::int64_t bar_end, double close) {
  return FuturesMinute{bar_end, 500, std::max(500.0, close), std::min(500.0, close), close, 3, 1000};
}

FuturesSourceUpdate day_snapshot() {
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.quote_changed = true;
  u.quote = JsonValue::object();
  u.quote->set("last", 500);
  u.minute.minute_revision = 1;
  u.minute.replace_minutes = true;
  // The closes cycle through seven values from 500.0 to 501.2.
  for (std::size_t i = 0; i < minute_ends().size(); ++i) {
    u.minute.minutes.push_back(minute(minute_ends()[i], 500 + static_cast<double>(i % 7) * 0.2));
  }
  u.minute.observed_through = minute_ends().back();
  return u;
}

// The thread index gives each thread its own owner, so the threads meet at the store's lock and
// not in one another's session.
std::string owner_of(const benchmark::State& state) { return "bench-owner-" + std::to_string(state.thread_index()); }

void BM_SourceSessionUpdate(benchmark::State& state) {
  // Owner names recur because the library enters this function several times, so what an earlier
  // run left under the name is released before the baseline is stored.
  const std::string owner = owner_of(state);
  (void)release_source_session(owner);
  // Stores revision 1 without naming a base; the first timed update builds on it.
  if (!apply_source_session(owner, identity(1), day_snapshot(), std::nullopt)) {
    state.SkipWithError("snapshot refused");
    return;
  }
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.minute.replace_minutes = false;
  u.minute.observed_through = minute_ends().back();
  std::uint64_t revision = 1;
  for (auto _ : state) {
    ++revision;
    u.minute.minute_revision = revision;
    // Only the day's last minute is sent, with a changing close (revision 3 gives 500.6). The
    // minute count stays the same, so the work does not grow with the iterations.
    u.minute.minutes = {minute(minute_ends().back(), 500 + static_cast<double>(revision % 5) * 0.2)};
    // Each update names the revision just before its own as the base: the first pass sends 2 on
    // top of 1. Skipping a number would break this chain.
    Result<JsonValue> answer = apply_source_session(owner, identity(revision), u, revision - 1);
    if (!answer) {
      state.SkipWithError(answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->as_object().size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["minutes"] = static_cast<double>(minute_ends().size());
}
// Wall time is needed here: a thread waiting for the lock uses little processor time, so CPU time
// would hide the contention.
BENCHMARK(BM_SourceSessionUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_SourceSessionSnapshot(benchmark::State& state) {
  const std::string owner = owner_of(state);
  (void)release_source_session(owner);
  const FuturesSourceUpdate snapshot = day_snapshot();
  std::uint64_t revision = 0;
  for (auto _ : state) {
    ++revision;
    // The update is moved into the store call, so every iteration needs a fresh copy. That copy is
    // inside the timed part and belongs to the figure.
    FuturesSourceUpdate u = snapshot;
    u.minute.minute_revision = revision;
    // No base revision is given, since a full snapshot does not build on an earlier one.
    Result<JsonValue> answer = apply_source_session(owner, identity(revision), std::move(u), std::nullopt);
    if (!answer) {
      state.SkipWithError(answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->as_object().size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SourceSessionSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
BENCHMARK_MAIN();
