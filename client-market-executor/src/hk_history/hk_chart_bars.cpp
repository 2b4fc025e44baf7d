/*
 * Builds coarser HK chart bars from finer source rows, by minutes within a session or by calendar
 * periods. build_hk_chart_bars takes the latest row end first, then picks one of two builders and
 * hands the rows over. The minute builder goes through the rows once with one open bucket, so it
 * needs them in time order; the period builder groups them by period start. Both merge a group
 * with hk_aggregate_values and call a bar closed only when its end is not after that latest end.
 * Row bounds are in seconds, while a bar's time is in milliseconds.
 */
#include "hk_history/hk_chart_bars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "derive/calendar_date.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/session/session_engine.hpp"
#include "hk_history/hk_history_context.hpp"
#include "saturating_int.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

// bucket_start and bucket_end are the bucket's place on the session grid, which a close span can
// shorten; first_start and last_end are what the rows really reach. The finished bar shows the
// second pair, while the closed check uses bucket_end.
struct HkBucket {
  std::string day;
  std::vector<HkChartBar> rows;
  std::int64_t bucket_start = 0;
  std::int64_t bucket_end = 0;
  std::int64_t first_start = 0;
  std::int64_t last_end = 0;
  bool close_span = false;
};

// The newest end in the data serves as the clock for the closed checks. The flag lets the first
// end found replace the initial 0 even when it is negative; rows without an integer end are passed
// over.
std::int64_t hk_latest_bar_end(const std::vector<HkChartBar>& rows) {
  std::int64_t latest = 0;
  bool any = false;
  for (const auto& r : rows) {
    if (auto e = r.bar_end.as_i64()) {
      latest = any ? std::max(latest, *e) : *e;
      any = true;
    }
  }
  return any ? latest : 0;
}

// High, low, close, open interest, trading date and volume of a group of
// rows, written into `bar` (a copy of the first row); false when a row's
// prices or volume are not numbers.
bool hk_aggregate_values(HkChartBar& bar, const std::vector<HkChartBar>& rows) {
  double high = -std::numeric_limits<double>::infinity();
  double low = std::numeric_limits<double>::infinity();
  // Negative zero is the neutral start for a floating sum: -0.0 + -0.0 stays -0.0, while starting
  // from 0.0 would lose the sign.
  double volume = -0.0;
  bool volume_known = true;
  for (const auto& r : rows) {
    if (!r.high.is_number() || !r.low.is_number()) return false;
    high = std::max(high, r.high.as_double());
    low = std::min(low, r.low.as_double());
    // One unknown volume makes the whole total null, since a partial sum would look complete. The
    // loop still goes on, because the later rows' prices have to be checked.
    if (r.volume.is_null_or_absent()) {
      volume_known = false;
    } else if (!r.volume.is_number()) {
      return false;
    } else {
      volume += r.volume.as_double();
    }
  }
  // Needs at least one row. finish_hk_minute_bar refuses an empty bucket, and a period group is
  // created together with its first row.
  const HkChartBar& last = rows.back();
  bar.high = HkScalar::finite_or_null(high);
  bar.low = HkScalar::finite_or_null(low);
  // Copied as a scalar, so an integer close stays an integer, while high, low and volume become
  // floats. An absent value turns into null and so still appears in the written bar. The open is
  // not touched: it remains that of the first row.
  bar.close = last.close.present() ? last.close : HkScalar::null();
  bar.open_interest = last.open_interest.present() ? last.open_interest : HkScalar::null();
  bar.has_trading_date = true;
  bar.trading_date_null = !last.has_trading_date || last.trading_date_null;
  bar.trading_date = bar.trading_date_null ? std::string() : last.trading_date;
  bar.volume = volume_known ? HkScalar::finite_or_null(volume) : HkScalar::null();
  // A known member copied from the first row may shadow an extra of the same
  // name; the typed slot always wins when written.
  return true;
}

// A missing or null flag counts as not closed, so one such row keeps the whole bar open.
bool hk_all_closed(const std::vector<HkChartBar>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const HkChartBar& r) { return r.is_bar_closed.is_true(); });
}

Result<HkChartBar> finish_hk_minute_bar(HkBucket& b, std::int64_t latest, bool floor_on, std::int64_t floor,
                                     const HkDaySessions& sessions) {
  // build_hk_minute_bars has asked sessions.get for this day before it makes a bucket, so the
  // lookup here expects the day to be there.
  const HkDaySessions::Day* day = sessions.find(b.day);
  if (!day) return fail("hk_history_day_invalid");
  const TradingSession* session = &day->session;
  if (b.rows.empty()) return fail("hk_history_facts_invalid");
  std::int64_t from = b.bucket_start;
  // Time before the floor is not expected to have rows, so it must not count as a gap.
  if (floor_on && floor > from) from = floor;
  std::int64_t to = b.bucket_end;
  // A bucket that runs past the newest data is judged only up to its own last row; otherwise a bar
  // still filling would be marked as a gap.
  if (b.bucket_end > latest) to = std::min(b.bucket_end, b.last_end);
  std::int64_t expected = 0;
  if (to > from) {
    const auto& ends = session->minute_ends;
    // Counts the session minutes whose end lies after from and not after to, 60 seconds each. From
    // 09:15 to 09:30 in open trading the ends are 09:16 to 09:30, so 15 minutes or 900 seconds; a
    // break adds nothing because it has no minute ends.
    auto lo = std::upper_bound(ends.begin(), ends.end(), from);
    auto hi = std::upper_bound(ends.begin(), ends.end(), to);
    expected = 60 * static_cast<std::int64_t>(hi - lo);
  }
  std::int64_t covered = 0;
  for (const auto& r : b.rows) {
    auto bounds = hk_row_bounds(r);
    if (!bounds) return std::unexpected(bounds.error());
    // Each row counts only for its part inside the range, and a row outside adds 0. Rows 09:15 to
    // 09:20 and 09:25 to 09:30 cover 600 of 900 seconds, which marks a gap. Nothing is counted
    // twice, because the builder refuses overlapping rows in a bucket.
    covered += std::max<std::int64_t>(0, std::min(to, bounds->second) - std::max(from, bounds->first));
  }
  // The first row supplies the open and any extra members; the steps below overwrite the rest.
  HkChartBar bar = b.rows.front();
  if (!hk_aggregate_values(bar, b.rows)) return fail("hk_history_facts_invalid");
  // The multiplication saturates, so an extreme start ends at the limit instead of overflowing.
  bar.time = HkScalar::integer(saturating_mul(b.first_start, 1000));
  bar.bar_start = HkScalar::integer(b.first_start);
  bar.bar_end = HkScalar::integer(b.last_end);
  // Closed rows are not enough: with a bucket end of 09:45 and a newest row end of 09:40, the bar
  // stays open.
  bar.is_bar_closed = HkScalar::boolean(hk_all_closed(b.rows) && b.bucket_end <= latest);
  // A default scalar is absent, so the writer leaves the member out instead of writing false.
  bar.close_span = b.close_span ? HkScalar::boolean(true) : HkScalar();
  if (covered < expected) bar.coverage_gap = HkScalar::boolean(true);
  return bar;
}

Result<std::vector<HkChartBar>> build_hk_minute_bars(std::vector<HkChartBar> rows, std::uint32_t n,
                                                  std::int64_t latest, bool floor_on, std::int64_t floor,
                                                  HkDaySessions& sessions) {
  std::vector<HkChartBar> out;
  std::optional<HkBucket> open;
  bool prev_span = false;
  std::int64_t prev_end = 0;
  // Adds the finished bar but does not clear open, so code that goes on reading rows has to reset
  // it.
  auto finish = [&](HkBucket& b) -> Status {
    auto bar = finish_hk_minute_bar(b, latest, floor_on, floor, sessions);
    if (!bar) return std::unexpected(bar.error());
    out.push_back(std::move(*bar));
    return {};
  };
  for (auto& row : rows) {
    // This points into the row, so the text is copied into a bucket before the row is moved away.
    const std::string* day = row.trading_day();
    if (!day) return fail("hk_history_day_invalid");
    const HkDaySessions::Day* session = sessions.get(*day);
    if (!session) return fail("hk_history_day_invalid");
    auto bounds = hk_row_bounds(row);
    if (!bounds) return std::unexpected(bounds.error());
    auto [start, end] = *bounds;
    bool close_span = row.close_span.kind == HkScalar::Kind::kBool && row.close_span.b;
    // The bucket of the row's end (its start is that of the bucket's end too).
    auto bucket = session_bucket_bounds(session->session, session->runs, end, n);
    if (!bucket) return fail("hk_history_bounds_invalid");
    std::optional<std::int64_t> sbe = bucket->second, sbs = bucket->first;
    // A close span that sticks out of the grid bucket holding its end becomes a bar of its own;
    // one that fits inside is handled like an ordinary row. With a bucket of 900 to 1800, a span
    // of 600 to 1200 starts too early and is split off.
    if (close_span && (end > *sbe || start < *sbs)) {
      if (open) {
        // The open bucket is cut where the span begins, so 0 to 900 becomes 0 to 600 and the
        // span's time is not expected there. A bucket whose first row starts at or after the span
        // would have nothing left before the cut, so it is refused.
        if (open->first_start >= start) return fail("hk_history_bounds_invalid");
        open->bucket_end = std::min(open->bucket_end, start);
        if (auto st = finish(*open); !st) return std::unexpected(st.error());
        open.reset();
      }
      HkBucket b{*day, {}, start, end, start, end, true};
      b.rows.push_back(std::move(row));
      if (auto st = finish(b); !st) return std::unexpected(st.error());
      prev_span = true;
      prev_end = end;
      continue;
    }
    std::int64_t effective = prev_span ? std::max(prev_end, *sbs) : *sbs;
    if (open && open->bucket_start == effective && open->bucket_end == *sbe) {
      // Rows may leave a hole between them but must not overlap or run backwards.
      if (!open->rows.empty() && start < open->last_end) return fail("hk_history_bounds_invalid");
    } else if (open) {
      if (start < open->last_end) return fail("hk_history_bounds_invalid");
      if (auto st = finish(*open); !st) return std::unexpected(st.error());
      open.reset();
    }
    if (!open) open = HkBucket{*day, {}, effective, *sbe, start, end, false};
    open->first_start = std::min(open->first_start, start);
    open->last_end = std::max(open->last_end, end);
    open->rows.push_back(std::move(row));
    prev_span = false;
    prev_end = end;
  }
  // The loop finishes a bucket only when a later row forces it, so the last one is still open
  // here.
  if (open) {
    if (auto st = finish(*open); !st) return std::unexpected(st.error());
  }
  // Starting from 0 means the first bar's time must be positive, and each later one must be
  // greater than the one before. Two starts that saturate to the same time are refused here too.
  std::int64_t prev_time = 0;
  for (const auto& bar : out) {
    auto t = bar.time.as_i64();
    if (!t || *t <= prev_time) return fail("hk_history_time_invalid");
    prev_time = *t;
  }
  return out;
}

Result<std::vector<HkChartBar>> build_hk_period_bars(std::vector<HkChartBar> rows, const DerivedResolution& r,
                                                  std::int64_t latest, HkDaySessions& sessions) {
  // Keeps each period's opening and closing second under its key, so the calendar is walked once
  // per period and not once per row.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> periods;
  // The ordered map puts the bars in time order whatever the row order. Within a group the rows
  // keep the order they came in, which decides the open and the close.
  std::map<std::int64_t, std::vector<HkChartBar>> groups;
  for (auto& row : rows) {
    const std::string* day = row.trading_day();
    if (!day) return fail("hk_history_day_invalid");
    auto date = parse_date_text(*day);
    if (!date) return fail("hk_history_day_invalid");
    auto bounds = derived_period_bounds(r.kind, r.multiplier, *date);
    if (!bounds) return std::unexpected(bounds.error());
    // The period's first date as milliseconds, at 86400000 a day: day number 19846 gives
    // 1714694400000.
    std::int64_t key = day_number(bounds->first) * 86400000;
    auto p = periods.find(key);
    if (p == periods.end()) {
      if (bounds->first > bounds->second) return fail("hk_history_calendar_empty");
      std::optional<std::int64_t> open_at;
      std::int64_t close_at = 0;
      // Every day of the period, one session at a time: a period of ten years
      // holds no more than one of a week.
      for (std::int64_t d = day_number(bounds->first); d <= day_number(bounds->second); ++d) {
        const auto span = sessions.minute_span(format_date_text(date_at(d)));
        // A failed lookup ends the build, while an empty span is a day without trading and is
        // skipped.
        if (!span) return fail("hk_history_calendar_unavailable");
        if (!*span) continue;
        // first_end is the end of the first trading minute, so 60 seconds less is the opening:
        // 09:16 gives 09:15.
        if (!open_at) open_at = (*span)->first_end - 60;
        close_at = (*span)->last_end;
      }
      if (!open_at) return fail("hk_history_calendar_empty");
      p = periods.emplace(key, std::pair{*open_at, close_at}).first;
    }
    // Every row takes the bounds of its whole period, so the bar copied from the first row has
    // them already. The rows' own ends are lost here, which is why latest is worked out before
    // this.
    row.time = HkScalar::integer(key);
    row.bar_start = HkScalar::integer(p->second.first);
    row.bar_end = HkScalar::integer(p->second.second);
    groups[key].push_back(std::move(row));
  }
  std::vector<HkChartBar> out;
  out.reserve(groups.size());
  for (auto& [key, group] : groups) {
    HkChartBar bar = group.front();
    if (!hk_aggregate_values(bar, group)) return fail("hk_history_facts_invalid");
    auto close_at = bar.bar_end.as_i64();
    // A period whose last session ends after the newest row stays open even if all its rows are
    // closed.
    bar.is_bar_closed = HkScalar::boolean(hk_all_closed(group) && close_at && *close_at <= latest);
    out.push_back(std::move(bar));
  }
  return out;
}

}  // namespace

// Both bounds must be integers and the start strictly before the end, so a row of zero length is
// refused.
Result<std::pair<std::int64_t, std::int64_t>> hk_row_bounds(const HkChartBar& row) {
  auto start = row.bar_start.as_i64();
  if (!start) return fail("hk_history_time_invalid");
  auto end = row.bar_end.as_i64();
  if (!end) return fail("hk_history_time_invalid");
  if (*start >= *end) return fail("hk_history_bounds_invalid");
  return std::pair{*start, *end};
}

Result<std::vector<HkChartBar>> build_hk_chart_bars(std::string_view canonical, std::string_view resolution,
                                                    std::vector<HkChartBar> rows, const HkCarriedRules& rules,
                                                    bool floor_on, std::int64_t floor) {
  auto parsed = parse_chart_resolution(resolution);
  if (!parsed) return std::unexpected(parsed.error());
  auto engine = load_default_session_engine();
  if (!engine) return fail("hk_history_rules_invalid");
  // Must be read before the rows are moved into a builder.
  std::int64_t latest = hk_latest_bar_end(rows);
  HkDaySessions sessions(rules, *engine, canonical);
  if (parsed->kind == kKindMinute) {
    return build_hk_minute_bars(std::move(rows), parsed->multiplier, latest, floor_on, floor, sessions);
  }
  return build_hk_period_bars(std::move(rows), *parsed, latest, sessions);
}

Result<std::vector<HkChartBar>> hk_bars_for_resolution(std::string_view canonical, std::string_view resolution,
                                                       std::vector<HkChartBar> rows) {
  // Rows of a native resolution go back unchanged, without any of the checks the builders make.
  if (is_hk_native_resolution(resolution)) return rows;
  return build_hk_chart_bars(canonical, resolution, std::move(rows), HkCarriedRules{}, false, 0);
}

Result<std::int32_t> hk_daily_basis(std::string_view resolution, const HkChartBar& row) {
  const std::string* day = row.trading_day();
  if (!day) return fail("hk_daily_basis_invalid");
  std::string digits;
  // Dropping the dashes turns 2024-05-03 into 20240503, which is the basis for 1D; another
  // resolution takes the start date of its period from that number.
  for (char c : *day) {
    if (c != '-') digits += c;
  }
  auto value = parse_decimal_i64(digits, false);
  // The range is checked before the narrowing cast, which would otherwise change a larger number.
  if (!value || *value > std::numeric_limits<std::int32_t>::max()) return fail("hk_daily_basis_invalid");
  auto basis = static_cast<std::int32_t>(*value);
  if (resolution == "1D") return basis;
  return derived_period_start_date(resolution, basis);
}

}  // namespace cme
