// Bar derivation benchmarks: historical derivation of one year of sparse
// one-minute rows to 15-minute bars and of one year of daily rows to weekly
// bars, and one realtime update on a 555-minute day (night session to 02:30).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "derive/historical_derivation.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "trading_date.hpp"

namespace {

using namespace cme;

constexpr const char* kCanonical = "future:XSGE:AU2612";

struct Day {
  Date day;
  std::vector<std::int64_t> minute_ends;
};

const std::vector<Day>& year() {
  static const std::vector<Day> days = [] {
    std::vector<Day> out;
    const SessionEngine engine = load_default_session_engine().value();
    const Date first = *make_date(2025, 9, 17);
    for (int k = 0; k < 365; ++k) {
      const Date d = *add_days(first, k);
      auto s = resolve_trading_session(engine, kCanonical, format_date_text(d));
      if (!s || !s->is_trading_day || s->minute_ends.empty()) continue;
      out.push_back({d, s->minute_ends});
    }
    return out;
  }();
  return days;
}

SourceRow row(std::int64_t t, std::int32_t day, std::size_t i) {
  const double open = 500 + std::sin(static_cast<double>(i) * 0.01) * 20;
  const double close = open + ((i % 7) - 3) * 0.1;
  return SourceRow{t, open, std::max(open, close) + 0.2, std::min(open, close) - 0.2, close,
                   static_cast<std::int64_t>(i % 50), 1000, day};
}

DerivationInput year_input(const std::string& resolution, bool daily) {
  DerivationInput in;
  in.canonical = kCanonical;
  in.resolution = resolution;
  std::size_t i = 0;
  for (const Day& d : year()) {
    const std::int32_t day = date_to_yyyymmdd(d.day);
    if (daily) {
      in.rows.push_back(row(d.minute_ends.back(), day, i++));
      continue;
    }
    for (std::size_t m = 0; m < d.minute_ends.size(); ++m, ++i) {
      if (i % 3 != 0) in.rows.push_back(row(d.minute_ends[m], day, i));  // sparse: a third missing
    }
  }
  in.generation = "bench";
  in.manifest_sha256 = std::string(64, 'e');
  in.through_trading_date = format_date_text(year().back().day);
  in.rule_sha256 = embedded_rules_identity_current();
  in.calendar_sha256 = embedded_calendar_identity();
  in.request_from = in.rows.front().t;
  in.request_to = in.rows.back().t + 1;
  in.request_countback = 1;
  in.instrument_first_trading_date = in.rows.front().trading_date;
  in.instrument_terminal_trading_date = in.rows.back().trading_date;
  in.selected_first_trading_date = in.rows.front().trading_date;
  in.selected_last_trading_date = in.rows.back().trading_date;
  return in;
}

void derive_year(benchmark::State& state, const std::string& resolution, bool daily) {
  const DerivationInput input = year_input(resolution, daily);
  std::size_t bars = 0;
  for (auto _ : state) {
    Result<JsonValue> answer = derive_history_checked(input);
    if (!answer) {
      state.SkipWithError(answer.error().code.c_str());
      return;
    }
    bars = answer->as_object().at("t").as_array().size();
    benchmark::DoNotOptimize(bars);
  }
  state.counters["rows"] = static_cast<double>(input.rows.size());
  state.counters["bars"] = static_cast<double>(bars);
}

void BM_DeriveYearMinuteTo15(benchmark::State& state) { derive_year(state, "15", false); }
BENCHMARK(BM_DeriveYearMinuteTo15)->Unit(benchmark::kMillisecond);

void BM_DeriveYearDailyTo1W(benchmark::State& state) { derive_year(state, "1W", true); }
BENCHMARK(BM_DeriveYearDailyTo1W)->Unit(benchmark::kMillisecond);

void BM_RealtimeUpdate555(benchmark::State& state) {
  const Day& day = year()[20];
  const std::string day_text = format_date_text(day.day);
  // Register the plan through a one-day historical derivation.
  DerivationInput in = year_input("15", false);
  const std::int32_t d = date_to_yyyymmdd(day.day);
  std::erase_if(in.rows, [&](const SourceRow& r) { return r.trading_date != d; });
  in.through_trading_date = day_text;
  in.request_from = in.rows.front().t;
  in.request_to = in.rows.back().t + 1;
  in.instrument_first_trading_date = in.selected_first_trading_date = in.selected_last_trading_date = d;
  in.instrument_terminal_trading_date = d;
  Result<JsonValue> history = derive_history_checked(in, std::string("1"));
  if (!history) {
    state.SkipWithError(history.error().code.c_str());
    return;
  }
  RealtimeDerivationRequest r;
  r.operation = "snapshot";
  r.plan_ref = history->as_object().at("ov_futures_history").as_object().at("realtime_derivation_ref").as_string();
  r.client_instance_id = "bench-client";
  r.canonical_id = kCanonical;
  r.resolution = "15";
  r.base_resolution = "1";
  r.trading_day = day_text;
  r.subscription_generation = 1;
  r.completeness = "complete";
  r.coverage_epoch = std::string(64, 'a');
  r.rule_version = "2026-11-27.1";
  r.rule_sha256 = embedded_rules_identity_current();
  for (std::size_t i = 0; i < day.minute_ends.size(); ++i) {
    SourceRow s = row(day.minute_ends[i], d, i);
    r.bars.push_back({s.t, s.open, s.high, s.low, s.close, 1, std::nullopt, std::nullopt, std::nullopt});
  }
  RealtimeWireBar last = r.bars.back();
  if (auto snap = derive_realtime_bars(r); !snap) {
    state.SkipWithError(snap.error().code.c_str());
    return;
  }
  r.operation = "update";
  r.bars.clear();
  std::uint64_t revision = 1;
  for (auto _ : state) {
    r.revision = ++revision;
    last.close = last.open + static_cast<double>(revision % 3) * 0.1;
    last.high = std::max(last.open, last.close) + 0.2;
    r.bar = last;
    Result<JsonValue> answer = derive_realtime_bars(r);
    if (!answer) {
      state.SkipWithError(answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->as_object().size());
  }
  state.counters["base_bars"] = static_cast<double>(day.minute_ends.size());
}
BENCHMARK(BM_RealtimeUpdate555)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
