/*
 * Turns bars into the window a history query asks for, or into a failure text or an empty answer
 * with a next time. Selection sorts the bars, drops repeated times and cuts to the window, letting
 * a countback reach before `from`. Coverage compares the rows with the countback and with the
 * start of the whole history, so that start and the total are taken before the cut.
 * server_package_history works on the bars of a package, while build_custom_intraday first
 * repairs, retimes, adjusts and folds base bars into a longer period. Served windows become
 * candidates with rounded bars and a deferred report.
 */
#include "backend/history/history_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ashare_period/ashare_forward_adjustment.hpp"
#include "ashare_period/ashare_period.hpp"
#include "saturating_int.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_validation.hpp"
#include "platform/http_router.hpp"

namespace orv::history {
namespace {

// The same 28800 seconds within which effective_countback treats a window as recent.
constexpr int64_t kWindowLiveWindow = 28800;
constexpr int64_t kEarlyFirstBar = 667872000;  // 1991-03-02 00:00 UTC
constexpr int64_t kEarlyListing = 662688000;   // 1991-01-01 00:00 UTC

using cme::saturating_add;
using cme::saturating_mul;

// A signed decimal (optional sign) of the whole text; none on anything else or overflow.
std::optional<int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // The digits are gathered as a positive number, so the negation below cannot overflow. The
    // most negative int64_t is refused for the same reason.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v)) return std::nullopt;
  }
  return negative ? -v : v;
}

// A decimal with an optional leading '+'; none for anything else or overflow.
std::optional<int64_t> plus_decimal(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here and the test below
  // refuses a minus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;  // no second sign
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end is a failure as well, so 15x gives none rather than 15.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The count N of "<N><unit>" (optional '+'), when the text ends in `unit`.
std::optional<int64_t> count_before_unit(std::string_view text, char unit) {
  // At least one character must stand before the unit: 10D gives 10, D alone gives none.
  if (text.size() < 2 || text.back() != unit) return std::nullopt;
  return plus_decimal(text.substr(0, text.size() - 1));
}

bool is_live_request(const HistoryQuery& query, int64_t now) {
  return query.to <= 0 || now <= 0 || query.to >= now - kWindowLiveWindow;
}

// The listing time excuses a short history that starts at the first bar.
bool listing_excuses(bool first_known, int64_t first, std::optional<int64_t> listing, int64_t span) {
  if (!first_known || !listing) return false;
  // A listing from before 1991 is excused when the first bar is no later than kEarlyFirstBar,
  // however far apart the two are.
  if (first <= kEarlyFirstBar && *listing < kEarlyListing) return true;
  // Otherwise the first bar may trail the listing by the resolution's span, and by at least a day.
  // For 1D the span is 604800, so seven days are allowed.
  return first <= saturating_add(*listing, std::max<int64_t>(span, 86400));
}

bool starts_inside(bool first_known, int64_t first, const HistoryQuery& q) {
  // With from 1000 and to 2000, a first bar at 1200 starts inside; one at 1000 does not, as the
  // window's start is then covered.
  return first_known && q.to >= 1 && q.from < first && first <= q.to;
}

cme::AsharePeriodBar to_period_bar(const HistoryBar& b) {
  // Turnover has no place in the period bar, so bars that go through it and back come out without
  // one.
  return {b.t, b.open, b.high, b.low, b.close, b.volume, b.amount};
}

HistoryBar from_period_bar(const cme::AsharePeriodBar& b) {
  HistoryBar out;
  out.t = b.t;
  out.open = b.open;
  out.high = b.high;
  out.low = b.low;
  out.close = b.close;
  out.volume = b.volume;
  out.amount = b.amount;
  return out;
}

std::vector<cme::AsharePeriodBar> to_period_bars(const std::vector<HistoryBar>& bars) {
  std::vector<cme::AsharePeriodBar> out;
  out.reserve(bars.size());
  for (const HistoryBar& b : bars) out.push_back(to_period_bar(b));
  return out;
}

std::vector<HistoryBar> from_period_bars(const std::vector<cme::AsharePeriodBar>& bars) {
  std::vector<HistoryBar> out;
  out.reserve(bars.size());
  for (const auto& b : bars) out.push_back(from_period_bar(b));
  return out;
}

}  // namespace

void sort_dedup_bars(std::vector<HistoryBar>& bars) {
  // Bars in strictly rising time (the usual answer) are already the result.
  if (std::adjacent_find(bars.begin(), bars.end(), [](const HistoryBar& a, const HistoryBar& b) {
        return a.t >= b.t;
      }) == bars.end())
    return;
  // Bars with equal times keep their incoming order, through the stable sort or because no sort
  // was needed, so std::unique leaves the one that came first. Callers that join sources decide by
  // that order which bar wins.
  const auto earlier = [](const HistoryBar& a, const HistoryBar& b) { return a.t < b.t; };
  if (!std::is_sorted(bars.begin(), bars.end(), earlier)) std::stable_sort(bars.begin(), bars.end(), earlier);
  auto last = std::unique(bars.begin(), bars.end(), [](const HistoryBar& a, const HistoryBar& b) { return a.t == b.t; });
  bars.erase(last, bars.end());
}

std::optional<int64_t> interval_current_daily_countback(const HistoryQuery& query, int64_t c) {
  if (query_param(query.raw_query, "orv_request_mode") != "interval_current") return std::nullopt;
  const std::string& r = query.resolution;
  auto periods = [&](int64_t n, int64_t days, int64_t pad) {
    // For a countback of 100, 1W gives 100 * 5 + 10 = 510 and 1M gives 100 * 23 + 23 = 2323. A
    // count below 1 in the resolution is taken as 1, and saturation keeps a huge countback from
    // wrapping.
    return saturating_add(saturating_mul(saturating_mul(c, std::max<int64_t>(n, 1)), days), pad);
  };
  if (r == "W" || r == "1W") return periods(1, 5, 10);
  if (r == "M" || r == "1M") return periods(1, 23, 23);
  // 3M and 12M must be matched before the general form below, which would give 69 and 276 per
  // period instead of 66 and 252.
  if (r == "3M") return periods(1, 66, 23);
  if (r == "12M") return periods(1, 252, 23);
  if (r.size() >= 2) {
    // The text before the last character must be a number. For a minute resolution such as 60 it
    // is one, but no unit matches and the countback comes back unchanged.
    if (auto n = signed_decimal(std::string_view(r).substr(0, r.size() - 1))) {
      if (r.back() == 'W') return periods(*n, 5, 10);
      if (r.back() == 'M') return periods(*n, 23, 23);
      if (r.back() == 'D') return periods(*n, 1, 7);
    }
  }
  return c;
}

int64_t resolution_span_seconds(std::string_view r) {
  if (r.empty()) return 86400;
  // The named resolutions have wider spans than the general formulas and have to come first: 1D is
  // 7 days here but would be one day below, and 1W is 14 days instead of 7.
  if (r == "D" || r == "1D") return 604800;
  if (r == "W" || r == "1W") return 1209600;
  if (r == "M" || r == "1M") return 3888000;
  if (r == "3M") return 8640000;
  if (r == "12M") return 31968000;
  if (auto n = count_before_unit(r, 'D')) return *n >= 1 ? saturating_mul(*n, 86400) : 86400;
  if (auto n = count_before_unit(r, 'W')) return *n >= 1 ? saturating_mul(saturating_mul(7, *n), 86400) : 86400;
  if (auto n = count_before_unit(r, 'M')) return *n >= 1 ? saturating_mul(saturating_mul(31, *n), 86400) : 86400;
  // Minute resolutions get 240 seconds per minute and at least an hour: 15 gives 3600 and 60 gives
  // 14400. A count of zero, here or with a unit, falls back to one day.
  if (auto n = plus_decimal(r)) return *n >= 1 ? std::max<int64_t>(3600, saturating_mul(240, *n)) : 86400;
  return 86400;
}

bool is_high_period(std::string_view r) {
  if (r == "W" || r == "M" || r == "1W" || r == "1M" || r == "3M" || r == "12M") return true;
  for (char unit : {'D', 'W', 'M'})
    if (auto n = count_before_unit(r, unit)) return *n >= 2;
  return false;
}

std::optional<int64_t> minute_resolution(std::string_view r) {
  std::string_view digits = r;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto n = plus_decimal(digits);
  // plus_decimal would accept a plus of its own, so a second sign as in ++5 has to be refused
  // here.
  if (!n || digits.starts_with('+')) return std::nullopt;
  int64_t value = negative ? -*n : *n;
  // A negative or zero count is well formed but ends here with those above 240.
  if (value < 1 || value > 240) return std::nullopt;
  return value;
}

// Tells a key that is absent from one whose value is empty or zero, which the parsed query's
// numbers cannot show. Keys are percent-decoded before the comparison, so t%6F matches to, and a
// key without an equals sign counts as present.
bool query_has_key(std::string_view raw, std::string_view name) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    if (!piece.empty()) {
      std::string_view key = piece.substr(0, piece.find('='));
      if (http::percent_decode(key) == name) return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<HistoryBar> select_history_window(std::vector<HistoryBar> bars, const HistoryQuery& q, int64_t now) {
  sort_dedup_bars(bars);
  return select_sorted_history_window(std::move(bars), q, now);
}

std::vector<HistoryBar> select_sorted_history_window(std::vector<HistoryBar> bars, const HistoryQuery& q,
                                                     int64_t now) {
  // The bars rise strictly in time: the window's edges are found by halving.
  const auto first_at_or_after = [&](int64_t t) {
    return std::partition_point(bars.begin(), bars.end(), [&](const HistoryBar& b) { return b.t < t; });
  };
  // The late bars go first, so that the count below and the newest bars kept by it end at `to`.
  if (q.to > 0)
    bars.erase(std::partition_point(bars.begin(), bars.end(), [&](const HistoryBar& b) { return b.t <= q.to; }),
               bars.end());
  const int64_t allowance = effective_countback(q, now);
  if (!bars.empty() && q.to > 0 && allowance > 0) {
    const auto inside = static_cast<size_t>(q.from <= 0 ? bars.size() : bars.end() - first_at_or_after(q.from));
    // Too few bars inside means the window reaches back before `from`. With bars at 10, 20 and so
    // on to 100, from 80, to 100 and an allowance of 5, three are inside and 60 to 100 are kept.
    // At most `allowance` bars remain, which is what bars_outside_window accepts as a left
    // extension.
    if (static_cast<int64_t>(inside) < allowance) {
      if (static_cast<int64_t>(bars.size()) > allowance) bars.erase(bars.begin(), bars.end() - allowance);
      return bars;
    }
  }
  // With enough bars inside, all of them stay, even beyond the allowance; trim_to_countback may
  // shorten the list later.
  if (q.from > 0) bars.erase(bars.begin(), first_at_or_after(q.from));
  return bars;
}

std::vector<HistoryBar> trim_to_countback(std::vector<HistoryBar> bars, const HistoryQuery& q, int64_t now) {
  // A closed window is an exact request and keeps its bars. Without an end, with from at or past
  // to, or in interval_current mode, the countback sets the length and the newest bars stay.
  bool open_ended = q.to <= 0 || q.from >= q.to ||
                    query_param(q.raw_query, "orv_request_mode") == "interval_current";
  if (!open_ended) return bars;
  const int64_t allowance = effective_countback(q, now);
  if (allowance > 0 && allowance < static_cast<int64_t>(bars.size()))
    bars.erase(bars.begin(), bars.end() - allowance);
  return bars;
}

std::optional<std::string> insufficient_coverage_check(size_t rows, size_t total, int64_t required,
                                                       bool first_known, int64_t first,
                                                       std::optional<int64_t> listing, const HistoryQuery& q,
                                                       std::string_view label) {
  const int64_t span = resolution_span_seconds(q.resolution);
  const bool excused = listing_excuses(first_known, first, listing, span);
  const bool inside = starts_inside(first_known, first, q);
  const auto shortfall = [&] {
    // The colon matters: candidate_failure_code cuts there, so the short code is the label with
    // _insufficient_coverage and the numbers stay out of it.
    return std::string(label) + "_insufficient_coverage: rows=" + std::to_string(rows) +
           " required=" + std::to_string(required);
  };
  const auto rows_i = static_cast<int64_t>(rows);
  if (required <= 0) return std::nullopt;
  // The whole history was selected and is still too short. That fails for open-ended daily or
  // higher periods, and for windows the history starts inside, unless the listing time excuses it.
  // Other cases pass at the next test, as there are no further rows to ask for.
  if (rows >= 1 && rows == total && rows_i < required) {
    bool daily_or_high = q.resolution == "D" || q.resolution == "1D" || is_high_period(q.resolution);
    if (q.to <= 0 && daily_or_high) return excused ? std::nullopt : std::optional(shortfall());
    if (inside) return excused ? std::nullopt : std::optional(shortfall());
  }
  if (rows >= total || rows_i >= required) return std::nullopt;
  // The label changes the outcome here: a package whose first bar lies inside the window may fall
  // short without failing.
  if (label == "server_package" && rows >= 1 && inside) return std::nullopt;
  if (rows >= 1 && q.to >= 1) {
    if (!first_known) return shortfall();
    // A window that ends within one span of the first bar cannot hold many rows, so a shortfall
    // there is accepted.
    if (inside && (q.to <= saturating_add(first, span) || excused)) return std::nullopt;
  } else if (rows >= 1 && q.to < 1) {
    if (is_high_period(q.resolution) && first_known && excused) return std::nullopt;
  }
  // The history reaches back to the window's start, so the few rows are all there are in it. This
  // also lets an empty selection pass.
  if (q.from >= 1 && first_known && first <= q.from) return std::nullopt;
  return shortfall();
}

WindowResult check_window_coverage(std::vector<HistoryBar> selected, bool first_known, int64_t first, size_t total,
                                   const HistoryQuery& q, std::string_view label,
                                   std::optional<int64_t> listing, int64_t now) {
  // An answer without bars that carries the history's first time. Both returns of it require
  // first_known, so the placeholder value of `first` does not get out.
  WindowResult before_first;
  before_first.next_time = first;
  if (first_known && ((q.to >= 1 && q.to < first) || (q.to < 0 && query_has_key(q.raw_query, "to"))))
    return before_first;
  const int64_t required = effective_countback(q, now);
  const size_t rows = selected.size();
  const bool inside = starts_inside(first_known, first, q);
  const bool excused = listing_excuses(first_known, first, listing, resolution_span_seconds(q.resolution));
  // A request that gives to but no from, and gets the whole short history, is answered with no
  // bars and the first time. This must come before insufficient_coverage_check, which would report
  // the same case as a failure.
  if (required > 0 && rows >= 1 && rows == total && static_cast<int64_t>(rows) < required && inside && !excused &&
      query_has_key(q.raw_query, "to") && !query_has_key(q.raw_query, "from"))
    return before_first;
  WindowResult out;
  if (auto failure = insufficient_coverage_check(rows, total, required, first_known, first, listing, q, label)) {
    out.failure = std::move(failure);
    return out;
  }
  // Trimmed after the check, which needs the full number of selected rows.
  out.bars = trim_to_countback(std::move(selected), q, now);
  if (inside && excused) out.next_time = first;
  return out;
}

WindowResult server_package_history(const std::filesystem::path& package, const HistoryQuery& q, int64_t now) {
  WindowResult out;
  auto read = arrow_bundle_reader(package, package_period_key(q.resolution));
  if (!read) {
    out.failure = read.error().message;
    return out;
  }
  const std::vector<HistoryBar> none;
  const std::vector<HistoryBar>& all = read->bars ? *read->bars : none;
  std::vector<HistoryBar> kept;
  kept.reserve(all.size());
  // Only the end of the window is applied yet. The coverage check compares all rows up to `to`
  // with the package's total, so cutting at `from` here would produce false shortfalls.
  for (const HistoryBar& b : all)
    if (q.to <= 0 || b.t <= q.to) kept.push_back(b);
  const bool first_known = read->first_ts.has_value();
  const int64_t first = read->first_ts.value_or(0);
  if (kept.empty() && first_known &&
      ((q.to >= 1 && q.to < first) || (q.to < 0 && query_has_key(q.raw_query, "to")))) {
    out.next_time = first;
    return out;
  }
  // No listing time is passed, so no shortfall is excused by one.
  if (auto shortfall = insufficient_coverage_check(kept.size(), all.size(), effective_countback(q, now), first_known,
                                                   first, std::nullopt, q, "server_package")) {
    out.failure = std::move(shortfall);
    return out;
  }
  if (auto stale = check_server_package_staleness(kept, q.to, now)) {
    out.failure = std::move(stale);
    return out;
  }
  // Comes last because it takes `kept` away, which the coverage and staleness checks still read.
  out.bars = select_history_window(std::move(kept), q, now);
  return out;
}

void repair_bar_extremes(HistoryBar& b) {
  // Bars with a missing price, a NaN extreme or a high below the low are left as they are.
  if (!b.open || !b.high || !b.low || !b.close || !(*b.high >= *b.low)) return;
  const double o = *b.open, h = *b.high, l = *b.low, c = *b.close;
  const double hi = std::max({h, o, c}), lo = std::min({l, o, c});
  if (hi == h && lo == l) return;
  const double magnitude = std::max({std::fabs(o), std::fabs(h), std::fabs(l), std::fabs(c), 1.0});
  // With open 10.01, high 10, low 9.9 and close 9.95 the gap is 0.01, within the tolerance of
  // 0.02, so the high becomes 10.01. An open of 10.05 is too far off and nothing changes. The
  // relative part takes over above a price of 2000.
  const double tolerance = std::max(0.00001 * magnitude, 0.02);
  if (std::max(hi - h, l - lo) <= tolerance) {
    b.high = hi;
    b.low = lo;
  }
}

bool retime_live_minute_bars(std::vector<HistoryBar>& bars, const HistoryQuery& q, int64_t now) {
  // Past times, other symbols and resolutions that are not minutes keep their times, and the
  // result is false. True says that the times were recomputed, not that one of them changed.
  if (bars.empty() || !is_six_digit_code(q.symbol) || !is_live_request(q, now)) return false;
  auto n = minute_resolution(q.resolution);
  if (!n) return false;
  std::vector<int64_t> times;
  times.reserve(bars.size());
  for (const HistoryBar& b : bars) times.push_back(b.t);
  cme::compute_ashare_bar_times(times, q.symbol, *n, q.to, now);
  // Times are matched to bars by position, so new times may repeat or fall out of order;
  // build_custom_intraday sorts again afterwards.
  for (size_t i = 0; i < bars.size() && i < times.size(); ++i) bars[i].t = times[i];
  return true;
}

void apply_forward_adjustment(std::vector<HistoryBar>& bars, const std::vector<AshareQfqEvent>& events) {
  if (bars.empty() || events.empty()) return;
  std::vector<cme::AsharePeriodBar> period = to_period_bars(bars);
  std::vector<cme::AshareQfqEvent> engine_events;
  engine_events.reserve(events.size());
  for (const AshareQfqEvent& e : events) engine_events.push_back({e.ex_ts, e.ratio, e.adjustment});
  cme::forward_adjust_ashare_bars(period, engine_events);
  for (size_t i = 0; i < bars.size() && i < period.size(); ++i) {
    // Just the four prices are copied back. Replacing the whole bar would lose the turnover, which
    // period bars do not carry.
    bars[i].open = period[i].open;
    bars[i].high = period[i].high;
    bars[i].low = period[i].low;
    bars[i].close = period[i].close;
  }
}

ResampleResult resample_high_period(const std::vector<HistoryBar>& daily, std::string_view target,
                                    std::string_view base) {
  ResampleResult out;
  auto folded = cme::aggregate_ashare_periods(target, base, 0, 0, to_period_bars(daily));
  if (!folded) {
    const std::string& code = folded.error().code;
    // One engine code gets a name of its own here; the others are passed on as they are.
    out.failure = code == "ashare_period_timestamp_invalid" ? "high_period_resample_invalid_timestamp" : code;
    return out;
  }
  out.bars = from_period_bars(*folded);
  return out;
}

HistoryQuery custom_intraday_base_query(const HistoryQuery& query, std::string_view base, int64_t now) {
  HistoryQuery out = query;
  out.resolution = std::string(base);
  // The countback is raised to at least 1, so a request without one still yields a plan. When
  // planning fails, the query keeps its own from and countback with the base given by the caller.
  auto plan = cme::plan_ashare_period(query.resolution, query.from,
                                      std::max<int64_t>(effective_countback(query, now), 1));
  if (plan) {
    out.resolution = plan->base_resolution;
    out.from = plan->base_from;
    out.countback = plan->required_base_countback;
  }
  return out;
}

std::string custom_period_label(std::string_view label, std::string_view target, std::string_view base) {
  return std::string(label) + "_custom_" + std::string(target) + "m_from_" + std::string(base) + "m";
}

HistoryCandidate served_window_candidate(std::string label, WindowResult result, const HistoryQuery& query,
                                         int64_t now, bool prices_rounded) {
  // Rounding has to come first, since the next call marks the bars as rounded without looking at
  // them.
  round_bars(result.bars, prices_rounded);
  return served_read_back_candidate(std::move(label), std::move(result), query, now);
}

HistoryCandidate served_read_back_candidate(std::string label, WindowResult result, const HistoryQuery& query,
                                            int64_t now) {
  // The bars as the payload reads them back; the report of that payload is
  // computed from them only when a reader asks (candidate_report).
  HistoryCandidate out;
  // The caller must have ruled out a failure, because result.failure is not looked at here.
  out.label = std::move(label);
  out.bars = std::move(result.bars);
  out.prices_rounded = true;
  out.parsed_rows = out.bars.size();
  out.report = nullptr;
  // Copies of the candidate share this one constant object, while settling a copy resets that
  // copy's pointer alone.
  out.deferred_report = std::make_shared<const DeferredReport>(DeferredReport{result.next_time, query, now});
  return out;
}

HistoryCandidate build_custom_intraday(std::string_view label, const HistoryQuery& query, std::string_view base,
                                       std::vector<HistoryBar> base_bars, const std::vector<AshareQfqEvent>& events,
                                       std::optional<int64_t> listing_time, int64_t now) {
  // Served bars carry the custom period's label; failures the incoming one.
  const std::string name = custom_period_label(label, query.resolution, base);
  const std::string failed(label);
  auto target_n = plus_decimal(query.resolution);
  if (!target_n) return failed_candidate(failed, "custom_intraday_invalid_target");
  auto base_n = plus_decimal(base);
  if (!base_n) return failed_candidate(failed, "custom_intraday_invalid_base");
  // The zero tests stand first, so the remainder never divides by zero. 45 from 15 is accepted; 50
  // from 15 leaves 5 and is refused.
  if (*target_n == 0 || *base_n == 0 || *target_n % *base_n != 0)
    return failed_candidate(failed, "custom_intraday_incompatible_base");
  if (base_bars.empty()) return failed_candidate(failed, "pytdx_sidecar_empty");

  for (HistoryBar& b : base_bars) {
    b.turnover.reset();
    repair_bar_extremes(b);
  }
  // Retiming reads the minutes from the query's resolution, so it needs a copy naming the base
  // period instead of the target.
  HistoryQuery base_query = query;
  base_query.resolution = std::string(base);
  retime_live_minute_bars(base_bars, base_query, now);
  // Sorted after the retiming, which may change the order or give two bars the same time.
  sort_dedup_bars(base_bars);
  if (is_forward_adjusted_mode(query.price_mode)) apply_forward_adjustment(base_bars, events);

  const int64_t clock = now > 0 ? now : 0;
  // A window end of 2000 is passed on as 1999; an open end uses the clock, and a negative clock
  // counts as 0.
  const int64_t upper = query.to >= 1 ? query.to - 1 : clock;
  auto folded = cme::aggregate_ashare_periods(query.resolution, base, upper, clock, to_period_bars(base_bars));
  if (!folded) return failed_candidate(failed, folded.error().code);
  std::vector<HistoryBar> bars = from_period_bars(*folded);
  // The first time and the total describe the whole folded history. They are read before
  // select_history_window takes the bars, because the coverage check compares the cut window with
  // them.
  const bool first_known = !bars.empty();
  const int64_t first = first_known ? bars.front().t : 0;
  const size_t total = bars.size();

  std::vector<HistoryBar> selected = select_history_window(std::move(bars), query, now);
  WindowResult result =
      check_window_coverage(std::move(selected), first_known, first, total, query, label, listing_time, now);
  if (!result.served()) return failed_candidate(failed, *result.failure);
  return served_window_candidate(name, std::move(result), query, now);
}

}  // namespace orv::history
