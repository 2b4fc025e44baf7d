// Engine time model benchmarks: session engine build and one resolution, one
// year of one-minute futures bars bucketed into 15-minute and 1-week bars, a
// year of sparse filling, and A-share period folding over 9,600 bars.
// `--dump-series=<file>` writes the year's minute series as CSV (t,open,high,
// low,close,volume) for the pandas reference run of engine_sessions_bench.sh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ashare_period/ashare_period.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/minute_bucketing.hpp"
#include "derive/session/session_engine.hpp"
#include "derive/sparse_fill.hpp"

namespace {

using namespace cme;

// The minute walk and the sparse fill both use this contract. The profile that year() picks by id
// must describe the same sessions, because the bucketer applies it to these minutes.
constexpr const char* kCanonical = "future:XSGE:AU2612";  // night to 02:30: 555 minutes a day

struct TradingDay {
  Date day;
  std::vector<MinuteSample> minutes;
};

// The bars field is the sum of the minute counts over all days, so it must grow with every day
// that is added.
struct Year {
  RuleProfile profile;
  std::vector<TradingDay> days;
  std::size_t bars = 0;
};

// A deterministic random walk on every minute of the sessions of one year.
const Year& year() {
  // The local static builds the walk once, on the first call. Each benchmark calls year() before
  // its timed loop, so the build never counts, and all of them read the same series.
  static const Year y = [] {
    Year out;
    const SessionEngine engine = load_default_session_engine().value();
    for (const auto& p : engine.rules.profiles) {
      if (p.id == "cn-futures-product-night-0230-v1") out.profile = p;
    }
    double price = 500;
    std::uint64_t seed = 42;
    // A linear congruential step that wraps modulo 2^64. The shift by 11 keeps the top 53 bits and
    // the divisor is 2^53, so the result lies in [0, 1) and is exact in a double. The fixed seed
    // repeats the same series on every run.
    auto next = [&seed] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    // The 365 calendar days run from 2025-09-17 to 2026-09-16. Days that do not resolve or are not
    // trading days are passed over, so days holds fewer entries than that.
    const Date first = *make_date(2025, 9, 17);
    for (int k = 0; k < 365; ++k) {
      const Date d = *add_days(first, k);
      auto s = resolve_trading_session(engine, kCanonical, format_date_text(d));
      if (!s || !s->is_trading_day) continue;
      TradingDay td{d, {}};
      td.minutes.reserve(s->minute_ends.size());
      for (const std::int64_t t : s->minute_ends) {
        // Each bar opens at the close before it, across days too, and moves by at most 0.4 either
        // way.
        const double open = price;
        price += (next() - 0.5) * 0.8;
        // The wicks only widen outwards, so high is never below and low never above the open and
        // the close.
        const double high = std::max(open, price) + next() * 0.3, low = std::min(open, price) - next() * 0.3;
        // Braced initialisers are evaluated left to right, so volume takes its draw before open
        // interest and the series does not depend on the compiler. Volume is a whole number from 0
        // to 49; open interest has a fraction.
        td.minutes.push_back(MinuteSample{t, open, high, low, price, std::floor(next() * 50), 1000 + next() * 10});
      }
      // Counted before the next line moves td away.
      out.bars += td.minutes.size();
      out.days.push_back(std::move(td));
    }
    return out;
  }();
  return y;
}

void BM_SessionEngineBuildAndResolve(benchmark::State& state) {
  for (auto _ : state) {
    // The engine is built anew in each iteration, so the figure is the cost of a cold start plus
    // one resolution.
    auto engine = load_default_session_engine();
    auto session = resolve_trading_session(*engine, "future:XSGE:RB2601", "2025-12-01");
    benchmark::DoNotOptimize(session->minute_ends.data());
  }
}
BENCHMARK(BM_SessionEngineBuildAndResolve)->Unit(benchmark::kMicrosecond);

// The year's bars go into one buffer owned by the caller and reused.
void BM_BucketYear15m(benchmark::State& state) {
  const Year& y = year();
  std::size_t out = 0;
  std::vector<DerivedBucketBar> bars;
  for (auto _ : state) {
    // clear() keeps the capacity, so only the first pass pays for growing the buffer.
    bars.clear();
    const MinuteBucketer bucketer(y.profile);
    for (const auto& d : y.days) {
      // Aborting is deliberate: a time measured over part of the year would look like a good
      // result.
      if (!bucketer.append(d.minutes, 15, d.day, std::nullopt, bars)) std::abort();
    }
    out = bars.size();
    benchmark::DoNotOptimize(bars.data());
  }
  state.counters["minute_bars"] = static_cast<double>(y.bars);
  state.counters["bars_out"] = static_cast<double>(out);
}
BENCHMARK(BM_BucketYear15m)->Unit(benchmark::kMillisecond);

// The floor: one streaming pass reading every bar of the year.
void BM_StreamYearFloor(benchmark::State& state) {
  const Year& y = year();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& d : y.days) {
      // Both fields enter the sum so that each bar is really read, and DoNotOptimize below keeps
      // the compiler from dropping the loop.
      for (const auto& m : d.minutes) sum += m.close + static_cast<double>(m.t);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StreamYearFloor)->Unit(benchmark::kMillisecond);

// Minutes to daily bars, then daily bars to Monday-to-Sunday weeks.
void BM_BucketYear1W(benchmark::State& state) {
  const Year& y = year();
  // One inner vector per trading day, in the order of y.days, so the same index i addresses both
  // in the timed loop. The conversion stays outside the timing.
  std::vector<std::vector<SourceRow>> rows;
  for (const auto& d : y.days) {
    std::vector<SourceRow> r;
    r.reserve(d.minutes.size());
    for (const auto& m : d.minutes) {
      r.push_back(SourceRow{m.t, m.open, m.high, m.low, m.close, static_cast<std::int64_t>(m.volume),
                            static_cast<std::int64_t>(*m.open_interest), date_to_yyyymmdd(d.day)});
    }
    rows.push_back(std::move(r));
  }
  std::size_t weeks = 0;
  for (auto _ : state) {
    std::vector<SourceRow> week;
    std::optional<Date> week_start;
    weeks = 0;
    // Closes the current week, stamped with the time and trading date of its last day. It does
    // nothing on an empty week, and it clears the rows so the next week starts fresh.
    auto flush = [&] {
      if (week.empty()) return;
      auto bar = aggregate_bucket_bar(week, week.back().t, week.back().trading_date);
      benchmark::DoNotOptimize(bar);
      ++weeks;
      week.clear();
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Date day = y.days[i].day;
      auto daily = aggregate_bucket_bar(rows[i], rows[i].back().t, date_to_yyyymmdd(day)).value();
      // The period start serves as the week's key. Wednesday 2025-09-17 and Friday 2025-09-19
      // share Monday 2025-09-15; the next Monday gives a new key and flushes the week before.
      const Date start = derived_period_bounds("week", 1, day)->first;
      if (week_start && *week_start != start) flush();
      week_start = start;
      week.push_back(SourceRow{daily.t, *daily.open, *daily.high, *daily.low, *daily.close,
                               static_cast<std::int64_t>(*daily.volume), static_cast<std::int64_t>(*daily.open_interest),
                               daily.trading_date});
    }
    // No later day follows to trigger the flush of the last week, so it is closed here.
    flush();
    benchmark::DoNotOptimize(weeks);
  }
  state.counters["weeks"] = static_cast<double>(weeks);
}
BENCHMARK(BM_BucketYear1W)->Unit(benchmark::kMillisecond);

// A year of a sparse source: one minute in three traded.
void BM_SparseFillYear(benchmark::State& state) {
  const Year& y = year();
  std::vector<SourceRow> sparse;
  for (const auto& d : y.days) {
    // A day of 555 minutes leaves 185 rows, at indices 0, 3 and so on up to 552.
    for (std::size_t i = 0; i < d.minutes.size(); i += 3) {
      const auto& m = d.minutes[i];
      // The walk can draw a volume of 0, so 1 is added to make every kept row a minute with trade.
      sparse.push_back(SourceRow{m.t, m.open, m.high, m.low, m.close, 1 + static_cast<std::int64_t>(m.volume), 1000,
                                 date_to_yyyymmdd(d.day)});
    }
  }
  const std::int32_t first = date_to_yyyymmdd(y.days.front().day), last = date_to_yyyymmdd(y.days.back().day);
  std::size_t out = 0;
  for (auto _ : state) {
    auto filled = sparse_fill_minutes(kCanonical, "1m", kSparseLc1Contract, embedded_rules_identity_current(),
                                      embedded_calendar_identity(), first, last, sparse);
    out = filled->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_in"] = static_cast<double>(sparse.size());
  state.counters["rows_out"] = static_cast<double>(out);
}
BENCHMARK(BM_SparseFillYear)->Unit(benchmark::kMillisecond);

void BM_AggregateAsharePeriods9600(benchmark::State& state) {
  std::vector<AsharePeriodBar> bars;
  const Date first = *make_date(2025, 1, 2);
  // The inner break leaves only the day's loop; the outer condition then ends the search. Weekends
  // are skipped but public holidays are not, so the dates are only roughly those of the exchange.
  for (int day = 0; bars.size() < 9600; ++day) {
    const Date d = *add_days(first, day);
    if (is_weekend(d)) continue;
    for (const std::int64_t t : ashare_day_bar_ends(d, 5)) {
      // The price depends on the bar's index alone and cycles from 10.00 to 10.96: bar 100 gives
      // 100 % 97 = 3, hence 10.03.
      const double p = 10 + (bars.size() % 97) * 0.01;
      bars.push_back(AsharePeriodBar{t, p, p + 0.05, p - 0.05, p + 0.01, 100, 1000});
      if (bars.size() == 9600) break;
    }
  }
  for (auto _ : state) {
    auto out = aggregate_ashare_periods("15", "5", 0, 0, bars);
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bars"] = static_cast<double>(bars.size());
}
BENCHMARK(BM_AggregateAsharePeriods9600)->Unit(benchmark::kMicrosecond);

int dump_series(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  std::fprintf(f, "t,open,high,low,close,volume\n");
  for (const auto& d : year().days) {
    for (const auto& m : d.minutes) {
      // Seventeen significant digits bring a double back unchanged when the text is read again, so
      // the reference run works on the same values.
      std::fprintf(f, "%lld,%.17g,%.17g,%.17g,%.17g,%.17g\n", static_cast<long long>(m.t), m.open, m.high, m.low,
                   m.close, m.volume);
    }
  }
  // Buffered output may fail only when it is flushed at close, so the result of fclose decides the
  // exit code.
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The prefix is 14 characters long and the path follows it directly. The check comes before
    // Initialize, so the library never sees this flag and no benchmark runs in this mode.
    if (std::strncmp(argv[i], "--dump-series=", 14) == 0) return dump_series(argv[i] + 14);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
