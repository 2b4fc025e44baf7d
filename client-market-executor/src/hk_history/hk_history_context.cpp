/*
 * Checks an HK futures read and rewrites it as a read of native bars wide enough to build the
 * requested chart bars. A native resolution passes through unchanged; any other is parsed, given a
 * base resolution and a larger countback, and has its window moved out, by session buckets for
 * minutes and by calendar periods for the rest. The plan operation runs the same check and answers
 * both contexts.
 */
#include "hk_history/hk_history_context.hpp"

#include <algorithm>
#include <limits>

#include "derive/calendar_date.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_window/window_selection.hpp"
#include "hk_history/hk_rules.hpp"
#include "saturating_int.hpp"

namespace cme {
namespace {

constexpr std::int64_t kHkMinuteMargin = 86400;
constexpr std::int64_t kHkBoundarySearchDays = 14;

Result<std::pair<Date, Date>> hk_period_of_instant(const DerivedResolution& r, std::int64_t t) {
  auto d = date_of_instant(t);
  if (!d) return fail("hk_history_time_invalid");
  return derived_period_bounds(r.kind, r.multiplier, *d);
}

// The end of the N-minute bar that straddles `to`, or `to` itself.
Result<std::int64_t> hk_minute_window_end(const FuturesReadContext& context, std::uint32_t n) {
  std::int64_t to = context.to;
  // `to` is exclusive, so the day is taken from the second before it; a `to` at midnight belongs
  // to the day that ends there.
  auto day = date_of_instant(saturating_add(to, -1));
  if (!day) return fail("hk_history_time_invalid");
  auto engine = load_default_session_engine();
  if (!engine) return fail("hk_history_rules_invalid");
  std::int64_t best = to;
  // Sessions are looked up by trading date, so the days around `to` are tried as well; dates
  // without a session are skipped.
  for (std::int64_t k = -kHkBoundarySearchDays; k <= kHkBoundarySearchDays; ++k) {
    auto d = add_days(*day, k);
    if (!d) continue;
    auto session = resolve_trading_session(*engine, context.target.canonical, format_date_text(*d));
    if (!session || session->minute_ends.empty()) continue;
    const auto& ends = session->minute_ends;
    // Takes the first minute ending at or after `to` and the one before it, as either may lie in
    // the straddling bucket. With i at 0 both are the same minute; past the last end only the
    // earlier one is tried.
    std::size_t i = std::lower_bound(ends.begin(), ends.end(), to) - ends.begin();
    std::int64_t candidates[2] = {ends[i == 0 ? 0 : i - 1], 0};
    std::size_t count = 1;
    if (i < ends.size()) candidates[count++] = ends[i];
    for (std::size_t c = 0; c < count; ++c) {
      auto e = session_bucket_end(*session, candidates[c], n);
      if (!e) continue;
      auto s = session_bucket_start(*session, *e, n);
      if (!s) return fail("hk_history_bounds_invalid");
      // Both comparisons are strict, so a `to` on a bucket edge stays. For N = 60 and `to` 09:45,
      // the bucket 09:15-10:15 gives 10:15.
      if (*s < to && to < *e) best = std::max(best, *e);
    }
  }
  return best;
}

}  // namespace

bool is_hk_native_resolution(std::string_view r) { return r == "1" || r == "5" || r == "15" || r == "1D"; }

Result<FuturesReadContext> validate_hk_history_context(const FuturesReadContext& context) {
  if (!is_hk_index_canonical(context.target.canonical) || context.target.price_mode != PriceMode::kRawUnadjusted ||
      context.window_contract != kWindowContract || context.to < context.from || context.countback < 1 ||
      context.countback > kHkCountbackLimit) {
    return fail("hk_history_context_invalid");
  }
  if (is_hk_native_resolution(context.target.resolution)) return context;
  auto parsed = parse_chart_resolution(context.target.resolution);
  if (!parsed) return std::unexpected(parsed.error());
  const DerivedResolution& r = *parsed;
  FuturesReadContext out = context;
  std::uint64_t factor = 0;
  if (r.kind == kKindMinute) {
    std::uint32_t base = r.multiplier % 15 == 0 ? 15 : r.base_resolution == "5" ? 5 : 1;
    out.target.resolution = std::to_string(base);
    factor = r.multiplier / base;
  } else {
    out.target.resolution = r.base_resolution;  // "1D"
    // A month counts as 31 days, its longest length, so the countback is not too small for any
    // month.
    factor = r.kind == kKindDay ? r.multiplier : r.kind == kKindWeek ? 7u * r.multiplier : 31u * r.multiplier;
  }
  // One extra chart bar is allowed for before scaling: "30" with countback 100 asks for 2 x 101 =
  // 202 bars of "15".
  out.countback = std::min<std::uint64_t>(kHkCountbackLimit, factor * (context.countback + 1));
  if (r.kind == kKindMinute) {
    out.from = saturating_add(context.from, -kHkMinuteMargin);
    auto to = hk_minute_window_end(context, r.multiplier);
    if (!to) return std::unexpected(to.error());
    out.to = *to;
  } else {
    auto first = hk_period_of_instant(r, context.from);
    if (!first) return std::unexpected(first.error());
    out.from = day_number(first->first) * 86400;
    auto last = hk_period_of_instant(r, saturating_add(context.to, -1));
    if (!last) return std::unexpected(last.error());
    // The period's last day is included, so the exclusive end is midnight of the day after it.
    out.to = (day_number(last->second) + 1) * 86400;
  }
  return out;
}

Result<JsonValue> plan_hk_server_history(const FuturesReadContext& context) {
  auto source = validate_hk_history_context(context);
  if (!source) return std::unexpected(source.error());
  JsonValue answer = JsonValue::object();
  answer.set("context", write_futures_read_context(context));
  answer.set("profile", kHkProfileAnswer);
  answer.set("source_context", write_futures_read_context(*source));
  return answer;
}

}  // namespace cme
