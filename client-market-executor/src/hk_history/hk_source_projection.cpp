/*
 * Turns the snapshot of a live source session into chart bars and writes them as JSON. Day, week
 * and month charts join the session's own daily bar to the caller's daily basis; other resolutions
 * are built from the session's minutes and leave the basis unread. Both entry points share
 * `project_source` and differ in how they supply the basis, which is checked row by row against
 * the trading calendar before use. Two day cases stop early without bars: a session with no daily
 * bar, and a basis with an earlier day still open. `write_hk_source_projection` must be given the
 * same request basis, because it copies that text whenever the projection did not change it.
 */
#include "hk_history/hk_source_projection.hpp"

#include <algorithm>
#include <cmath>

#include "derive/calendar_date.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "hk_history/hk_chart_bars.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_rules.hpp"
#include "saturating_int.hpp"
#include "source_session_state.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

// Looks for a member kept in `extra` beside the typed fields. The row check asks both places, so a
// forbidden or malformed member cannot slip by because its typed field is empty.
bool projection_has_extra(const HkChartBar& bar, std::string_view name) {
  return std::any_of(bar.extra.begin(), bar.extra.end(), [&](const auto& e) { return e.first == name; });
}

// Accepts by value, not by written form: 25000 and 25000.0 pass, while 0, -1 and 25000.5 do not.
// Infinity equals its own truncation, so the finite test is needed.
bool basis_whole_positive(const HkScalar& s) {
  if (!s.is_number()) return false;
  double d = s.as_double();
  return std::isfinite(d) && d > 0 && d == std::trunc(d);
}

// As above but with zero allowed, since an open interest of 0 is valid where a price of 0 is not.
bool basis_whole_non_negative(const HkScalar& s) {
  if (!s.is_number()) return false;
  double d = s.as_double();
  return std::isfinite(d) && d >= 0 && d == std::trunc(d);
}

// Numbers above 65535 do not count as minute resolutions here, so "65536" is sent to the general
// builder instead.
bool projection_decimal_resolution(std::string_view r) {
  auto v = parse_decimal_u64(r);
  return v && *v <= 65535;
}

}  // namespace

// Only the last letter decides, so "1D", "1W" and "120M" are daily while "15" is not. The empty
// test comes first because `back()` on an empty view is undefined.
bool is_daily_resolution(std::string_view r) {
  return !r.empty() && (r.back() == 'D' || r.back() == 'W' || r.back() == 'M');
}

namespace {

// One row of validate_daily_basis_rows; `prev` is the time of the row before
// (0 for the first) and becomes this row's.
Status validate_daily_basis_row(std::string_view canonical, const HkChartBar& row, std::int64_t& prev) {
  auto bad = [] { return fail("hk_daily_basis_invalid"); };
  const std::string* day = row.trading_day();
  if (!day) return bad();
  // The row's day must resolve to a session of this instrument, and below it must also be a
  // trading day; a row for a holiday is refused.
  auto session = resolve_hk_trading_session(canonical, *day);
  if (!session) return bad();
  auto date = parse_date_text(*day);
  if (!date || !session->is_trading_day) return bad();
  auto t = row.time.as_i64();
  // The time must be exactly the midnight of the trading day in milliseconds and later than the
  // row before. Duplicates and rows out of order are therefore refused, and the first row must be
  // above 0.
  if (!t || *t != day_number(*date) * 86400000 || *t <= prev) return bad();
  prev = *t;
  // A daily basis row carries no volume: null or absent is accepted, any number is refused.
  if (!row.volume.is_null_or_absent() || projection_has_extra(row, "volume")) return bad();
  if (row.is_bar_closed.kind != HkScalar::Kind::kBool) return bad();
  const auto& ends = session->minute_ends;
  auto start = row.bar_start.as_i64();
  auto end = row.bar_end.as_i64();
  // The bounds must match the session to the second. The minute list holds end times, so the
  // session starts 60 seconds before its first entry: a first end at 09:16 means a start at 09:15.
  // A session without minutes must have neither bound.
  if (!ends.empty()) {
    if (!start || *start != ends.front() - 60 || !end || *end != ends.back()) return bad();
  } else if (start || end) {
    return bad();
  }
  if (!basis_whole_positive(row.open) || !basis_whole_positive(row.high) || !basis_whole_positive(row.low) ||
      !basis_whole_positive(row.close)) {
    return bad();
  }
  double o = row.open.as_double(), h = row.high.as_double(), l = row.low.as_double(), c = row.close.as_double();
  // High and low must enclose the other prices, with equality allowed, so a flat row of four equal
  // prices passes.
  if (h < std::max({o, l, c}) || l > std::min({o, h, c})) return bad();
  if (projection_has_extra(row, "open_interest") ||
      !(row.open_interest.is_null_or_absent() || basis_whole_non_negative(row.open_interest))) {
    return bad();
  }
  return {};
}

}  // namespace

// `prev` is carried from row to row, which makes the rising order a rule for the whole list. The
// first bad row ends the check, and an empty list is valid.
Status validate_daily_basis_rows(std::string_view canonical, const std::vector<HkChartBar>& rows) {
  std::int64_t prev = 0;
  for (const auto& row : rows) {
    if (auto st = validate_daily_basis_row(canonical, row, prev); !st) return st;
  }
  return {};
}

// Dates are compared as text, which follows calendar order for year-month-day strings. A closed
// flag that is missing counts as not closed; rows without a day are passed over, and a row of
// `day` itself does not count.
bool has_unclosed_earlier_day(const std::vector<HkChartBar>& rows, std::string_view day) {
  return std::any_of(rows.begin(), rows.end(), [&](const HkChartBar& r) {
    const std::string* d = r.trading_day();
    return d && *d < day && !r.is_bar_closed.is_true();
  });
}

void drop_trading_day_rows(std::vector<HkChartBar>& rows, std::string_view day) {
  std::erase_if(rows, [&](const HkChartBar& r) {
    const std::string* d = r.trading_day();
    return d && *d == day;
  });
}

// Rows without an integer time sort first and count as equal to one another, which keeps the
// ordering consistent for the sort. Being stable, it leaves rows of equal time in their given
// order.
void sort_rows_by_time(std::vector<HkChartBar>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const HkChartBar& a, const HkChartBar& b) {
    auto ta = a.time.as_i64();
    auto tb = b.time.as_i64();
    if (!ta) return tb.has_value();
    if (!tb) return false;
    return *ta < *tb;
  });
}

// Keeps the rows that share the period of the last row, so the rows must already be in time order.
// For "1W" with a last row of 2024-05-03, the rows from 2024-04-29 on stay. A period that cannot
// be worked out for some row fails the whole call, and empty input comes back empty.
Result<std::vector<HkChartBar>> retain_latest_basis_rows(std::string_view resolution, std::vector<HkChartBar> rows) {
  if (rows.empty()) return rows;
  auto key = hk_daily_basis(resolution, rows.back());
  if (!key) return std::unexpected(key.error());
  std::vector<HkChartBar> kept;
  for (auto& row : rows) {
    auto basis = hk_daily_basis(resolution, row);
    if (!basis) return std::unexpected(basis.error());
    if (*basis == *key) kept.push_back(std::move(row));
  }
  return kept;
}

namespace {

// The projection; `typed_basis` gives the checked daily basis (or the error of
// validate_daily_basis_rows) and is called on the day path only.
template <class Basis>
Result<HkSourceProjection> project_source(std::string_view owner, const FuturesReadContext& context,
                                          Basis&& typed_basis) {
  auto checked = validate_hk_history_context(context);
  if (!checked) return std::unexpected(checked.error());
  auto snapshot = lookup_source_snapshot(owner);
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::string& canonical = context.target.canonical;
  // The owner names a session and the context names an instrument; this ties them together, so a
  // chart cannot be filled from another instrument's session.
  if (snapshot->identity.canonical != canonical) return fail("hk_source_canonical_mismatch");
  auto engine = load_default_session_engine();
  if (!engine) return fail("hk_history_rules_invalid");
  const std::string& trading_day = snapshot->identity.trading_day;
  auto session = resolve_trading_session(*engine, canonical, trading_day);
  if (!session) return fail("hk_history_day_invalid");
  const std::string& resolution = context.target.resolution;

  HkSourceProjection out;
  std::vector<HkChartBar> rows;
  if (is_daily_resolution(resolution)) {
    // The basis is fetched before the snapshot's daily bar is looked at, so a bad basis is refused
    // even when no bars would be made from it.
    Result<std::vector<HkChartBar>> checked_basis = typed_basis();
    if (!checked_basis) return std::unexpected(std::move(checked_basis.error()));
    std::vector<HkChartBar> daily_basis = std::move(*checked_basis);
    if (!snapshot->native_daily) {
      out.shape = HkSourceProjection::Shape::kNoNativeDaily;
      out.daily_basis_from_request = true;
      out.daily_basis = std::move(daily_basis);
      return out;
    }
    auto date = parse_date_text(trading_day);
    if (!date) return fail("hk_history_day_invalid");
    // While an earlier day is still open in the basis, the live bar is not added to it. The basis
    // goes back unchanged and the caller is told that history must be confirmed first.
    if (has_unclosed_earlier_day(daily_basis, trading_day)) {
      out.shape = HkSourceProjection::Shape::kConfirmationNeeded;
      out.daily_basis_from_request = true;
      out.daily_basis = std::move(daily_basis);
      return out;
    }
    // The live bar replaces the basis row of its own day. Without this the day would appear twice
    // and count twice in a week or month bar.
    drop_trading_day_rows(daily_basis, trading_day);
    const FuturesNativeDaily& daily = *snapshot->native_daily;
    HkChartBar live;
    live.time = HkScalar::integer(day_number(*date) * 86400000);
    live.open = HkScalar::finite_or_null(daily.bar.open);
    live.high = HkScalar::finite_or_null(daily.bar.high);
    live.low = HkScalar::finite_or_null(daily.bar.low);
    live.close = HkScalar::finite_or_null(daily.bar.close);
    // Null volume keeps the live row in line with the basis rule, which refuses a number there.
    live.volume = HkScalar::null();
    live.open_interest = daily.bar.open_interest ? HkScalar::finite_or_null(*daily.bar.open_interest) : HkScalar::null();
    live.set_trading_date(trading_day);
    live.is_bar_closed = HkScalar::boolean(daily.completed);
    live.bar_start =
        session->minute_ends.empty() ? HkScalar::null() : HkScalar::integer(session->minute_ends.front() - 60);
    // The start is the session's, but the end is the one the daily sample reports, so it need not
    // be the session's last minute.
    live.bar_end = HkScalar::integer(daily.bar.bar_end);
    daily_basis.push_back(std::move(live));
    // The live row was appended at the end, yet the basis may contain later days. The next call
    // takes its period from the last row, so the order must be restored first.
    sort_rows_by_time(daily_basis);
    auto kept = retain_latest_basis_rows(resolution, std::move(daily_basis));
    if (!kept) return std::unexpected(kept.error());
    out.daily_basis = std::move(*kept);
    // Copied rather than moved: the rows are consumed by the bar builder below, while the answer
    // still carries them as the daily basis.
    rows = out.daily_basis;
    out.source_sample_started_at_ns = daily.sample_started_at_ns;
  } else {
    const SourceMinuteState& minute = snapshot->minute;
    if (!minute.observed_through) return fail("futures_source_prefix_unavailable");
    // Takes the minutes up to and including `observed_through`; `upper_bound` gives the first
    // entry after it, which leaves later minutes out.
    for (auto it = minute.minutes.begin(); it != minute.minutes.upper_bound(*minute.observed_through); ++it) {
      const FuturesMinute& m = it->second;
      // A minute is stored by its end in seconds, while a chart bar is timed by its start in
      // milliseconds: an end of 1714699860 gives the start 1714699800 and the time 1714699800000.
      // The saturating forms keep extreme values from overflowing.
      std::int64_t start = saturating_add(m.bar_end, -60);
      HkChartBar row;
      row.time = HkScalar::integer(saturating_mul(start, 1000));
      row.open = HkScalar::finite_or_null(m.open);
      row.high = HkScalar::finite_or_null(m.high);
      row.low = HkScalar::finite_or_null(m.low);
      row.close = HkScalar::finite_or_null(m.close);
      row.volume = HkScalar::finite_or_null(m.volume);
      row.open_interest = m.open_interest ? HkScalar::finite_or_null(*m.open_interest) : HkScalar::null();
      row.set_trading_date(trading_day);
      // A minute is closed once `completed_through` reaches its end. With no such mark yet, all
      // minutes count as open.
      row.is_bar_closed = HkScalar::boolean(minute.completed_through && *minute.completed_through >= m.bar_end);
      row.bar_start = HkScalar::integer(start);
      row.bar_end = HkScalar::integer(m.bar_end);
      rows.push_back(std::move(row));
    }
    // The daily basis is not read on this path; the answer echoes the request's.
    out.daily_basis_from_request = true;
    out.source_sample_started_at_ns = minute.source_sample_started_at_ns;
  }
  // Three routes: "1" takes the minute rows as they are, other minute counts such as "15" are
  // grouped by `build_hk_chart_bars`, and the rest, the daily forms among them, go to
  // `hk_bars_for_resolution`. Just one branch runs, so `rows` is moved once.
  Result<std::vector<HkChartBar>> bars = resolution == "1" ? Result<std::vector<HkChartBar>>(std::move(rows))
                                         : projection_decimal_resolution(resolution)
                                             ? build_hk_chart_bars(canonical, resolution, std::move(rows),
                                                                   HkCarriedRules{}, false, 0)
                                             : hk_bars_for_resolution(canonical, resolution, std::move(rows));
  if (!bars) return std::unexpected(bars.error());
  out.bars = std::move(*bars);
  out.source_identity = write_futures_view_identity(snapshot->identity);
  // This sample time comes from the minute state on the day path too, whereas
  // `source_sample_started_at_ns` there belongs to the daily bar.
  out.source_prefix_sample_started_at_ns = snapshot->minute.snapshot_sample_started_at_ns;
  return out;
}

}  // namespace

// The callback moves `daily_basis` out, which is sound because `project_source` calls it at most
// once. On a minute chart it is not called, so the basis is not checked there.
Result<HkSourceProjection> project_hk_source(std::string_view owner, const FuturesReadContext& context,
                                             std::vector<HkChartBar> daily_basis) {
  return project_source(owner, context, [&]() -> Result<std::vector<HkChartBar>> {
    if (auto st = validate_daily_basis_rows(context.target.canonical, daily_basis); !st) {
      return std::unexpected(std::move(st.error()));
    }
    return std::move(daily_basis);
  });
}

Result<HkSourceProjection> project_hk_source_from_request(std::string_view owner, const FuturesReadContext& context,
                                                          std::optional<JsonRef> request_basis) {
  // Each row is checked as it is typed, so a refused basis stops at its first bad row.
  return project_source(owner, context, [&]() -> Result<std::vector<HkChartBar>> {
    std::vector<HkChartBar> rows;
    // A request without a basis counts as an empty one, which is valid: the day path then works
    // from the live bar alone.
    if (!request_basis) return rows;
    std::int64_t prev = 0;
    for (JsonRef row : request_basis->elements()) {
      rows.push_back(hk_bar_from_ref(row));
      if (auto st = validate_daily_basis_row(context.target.canonical, rows.back(), prev); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
    return rows;
  });
}

// `bars` and `daily_basis` are written for all shapes. The confirmation flag and the source
// identity with its sample times each belong to one shape, so a reader can tell the cases apart by
// which members are present.
std::string write_hk_source_projection(const HkSourceProjection& p, std::optional<JsonRef> request_basis) {
  TextOut out(false);
  // `s` is the buffer inside `out`, so text appended through either lands in one sequence and the
  // order of the statements is the order of the members.
  std::string& s = out.buf();
  s += "{\"bars\":";
  append_hk_bars(out, p.bars, TextForm::kAnswer);
  s += ",\"daily_basis\":";
  if (p.daily_basis_from_request) {
    // The caller's own basis is copied from the request instead of being rebuilt from typed rows;
    // with none given, an empty array keeps the member present.
    if (request_basis) {
      append_json_ref(s, *request_basis, TextForm::kAnswer);
    } else {
      s += "[]";
    }
  } else {
    append_hk_bars(out, p.daily_basis, TextForm::kAnswer);
  }
  if (p.shape == HkSourceProjection::Shape::kConfirmationNeeded) s += ",\"history_confirmation_needed\":true";
  if (p.shape == HkSourceProjection::Shape::kFull) {
    s += ",\"source_identity\":";
    s += write_json(p.source_identity);
    // Sample times are written as JSON strings, or as null when the snapshot has none, so both
    // members are present in a full answer.
    auto text_or_null = [&](const std::optional<std::string>& v) {
      if (v) {
        append_json_string(s, *v);
      } else {
        s += "null";
      }
    };
    s += ",\"source_prefix_sample_started_at_ns\":";
    text_or_null(p.source_prefix_sample_started_at_ns);
    s += ",\"source_sample_started_at_ns\":";
    text_or_null(p.source_sample_started_at_ns);
  }
  s += '}';
  return out.take_text();
}

}  // namespace cme
