/*
 * Works out which trading days a futures chart window needs from live source sessions, and turns
 * one such day into wire bars. Planning runs from plan_futures_source_days: it plans the history,
 * validates the snapshots into per-day states, passes those to futures_window_day_grid, and picks
 * unread days from the newest end of the grid. The grid calls the two row builders itself to count
 * the bars the states already give. Both builders go through SourceRow, where volume and open
 * interest are whole numbers, because back adjustment takes that type. Errors travel back as code
 * strings in Result.
 */
#include "futures_window/source_days.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "authority/web_authority_store.hpp"
#include "authority/web_instrument_metadata.hpp"
#include "back_adjustment/back_adjustment.hpp"
#include "derive/calendar_date.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/minute_bucketing.hpp"
#include "derive/session/session_engine.hpp"
#include "derive/sparse_fill.hpp"
#include "futures_session/futures_source_snapshot_checks.hpp"
#include "saturating_int.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

constexpr std::string_view kSourceDaysNativeDaily = "tdx-exhq-native-daily-v1";
constexpr std::string_view kSourceDaysLc5Placeholder = "tdx_lc5_sparse_vol0_placeholder_v1";
constexpr std::string_view kSourceDaysLc1Placeholder = "tdx_lc1_sparse_vol0_placeholder_v1";
// 2^53 - 1, the top of the range in which a double holds each whole number exactly. An aggregated
// volume above it is refused rather than sent rounded.
constexpr double kSourceDaysMaxVolume = 9007199254740991.0;
constexpr std::uint64_t kSourceDaysMaxDailyDays = 64;
// The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards the
// limit too.
constexpr std::size_t kSourceDaysMaxAsOfDigits = 20;

// A whole number of a validated minute or daily bar as an integer.
Result<std::int64_t> source_days_whole(double d) {
  auto v = checked_double_to_i64(d);
  // Open interest is converted here as well, so it fails under the same volume code.
  if (!v) return fail("futures_source_volume_overflow");
  return *v;
}

// Takes prices and time from the row but volume and open interest from the caller, since a
// SourceRow cannot tell a missing open interest from 0.
RealtimeWireBar source_days_wire_row(const SourceRow& r, double volume, std::optional<double> open_interest,
                                     const FuturesViewIdentity& identity) {
  return RealtimeWireBar{r.t,      r.open, r.high, r.low, r.close, volume, open_interest, identity.trading_day,
                         identity.canonical};
}

// The session of the state's day: the one resolved when the state was built
// (same identity, same engine), else resolved afresh.
Result<TradingSession> source_days_session(const SourceSessionState& state) {
  if (state.trading_session) return *state.trading_session;
  auto engine = session_engine_for_identity(state.identity.rules.rules_sha256, state.identity.rules.calendar_sha256);
  if (!engine) return fail("futures_source_rules_invalid");
  auto session = resolve_trading_session(*engine, state.identity.canonical, state.identity.trading_day);
  if (!session) return fail("futures_source_session_invalid");
  return std::move(*session);
}

// The open interest of the latest stored minute ending at or before `at`.
std::optional<double> source_days_open_interest_through(const std::map<std::int64_t, FuturesMinute>& minutes,
                                                        std::int64_t at) {
  // upper_bound finds the first minute after `at`, so the one before it is the latest at or
  // before. If that minute has no open interest the result is empty; earlier minutes are not
  // searched.
  auto it = minutes.upper_bound(at);
  if (it == minutes.begin()) return std::nullopt;
  return std::prev(it)->second.open_interest;
}

}  // namespace

Result<std::uint64_t> parse_observed_as_of_ns(std::string_view text, ObservedAsOfRule rule) {
  // The sign is stripped for the digit count alone; the parser below still gets the whole text and
  // judges it.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (rule == ObservedAsOfRule::kWindow && digits.size() > kSourceDaysMaxAsOfDigits) {
    return fail("futures_window_as_of_invalid");
  }
  auto v = parse_decimal_u64(text);
  if (!v || (rule == ObservedAsOfRule::kWindow && *v == 0)) return fail("futures_window_as_of_invalid");
  return *v;
}

Result<std::int32_t> parse_window_day(std::string_view text) {
  auto d = parse_date_text(text);
  if (!d) return fail("futures_window_day_invalid");
  return date_to_yyyymmdd(*d);
}

Result<std::vector<std::string>> futures_window_day_grid(const WebHistoryPlan& plan, std::int64_t as_of_seconds,
                                                         const std::map<std::int32_t, SourceSessionState>& states) {
  std::vector<std::string> grid;
  if (plan.history_only) return grid;
  auto engine = session_engine_for_identity(plan.history.rule_sha256, plan.history.calendar_sha256);
  if (!engine) return fail("futures_window_rules_invalid");
  const FuturesReadContext& c = plan.context;
  // `to` is exclusive, so the last second that counts is to - 1, or the as-of instant when
  // earlier: to = 1000 with as-of 1500 gives 999.
  const std::int64_t upto = std::min(saturating_sub(c.to, 1), as_of_seconds);
  auto day0 = date_from_day_number(floor_div(upto, 86400));
  if (!day0) return fail("futures_window_as_of_invalid");
  // A session may begin on an earlier calendar date than the trading day it belongs to, so the
  // scan looks past the date of `upto`. Days that have not begun are dropped in the loop.
  auto last = add_days(*day0, 4);
  if (!last) return fail("futures_window_as_of_invalid");
  auto cutover = parse_date_text(plan.source_cutover_trading_day);
  if (!cutover) return fail("futures_window_day_invalid");
  const bool pending = plan.history.delivery == PlannedObjectKind::kSourcePending;
  auto first = pending ? std::optional<Date>(*cutover) : add_days(*cutover, 1);
  if (!first) return fail("futures_window_day_invalid");
  const bool daily = plan.history.base_period == "1d";
  const bool period_keys = daily && c.target.resolution != "1D";

  // Earliest day (or period start) whose session reaches `from`. It stays at the maximum when no
  // day does, and then has no effect on the std::min that sets the trim bound.
  std::int32_t min_day = std::numeric_limits<std::int32_t>::max();
  // A trading day's session begins only after the one before it has ended: once
  // a known day is still running (or not begun) at `upto`, no later day has begun.
  bool later_days_not_begun = false;
  for (std::int64_t n = day_number(*first); n <= day_number(*last); ++n) {
    const std::string text = format_date_text(date_at(n));
    const auto& terminal = plan.history.instrument_terminal_trading_date;
    // Zero-padded year-month-day text sorts in date order, so a string comparison is enough. The
    // terminal day itself is still included.
    if (terminal && text > *terminal) break;
    auto session = resolve_trading_session(*engine, c.target.canonical, text);
    if (!session) {
      // Past the calendar's last day: nothing of it can be in the window yet.
      if (later_days_not_begun) break;
      return fail("futures_window_calendar_unavailable");
    }
    if (!session->minute_ends.empty() && session->minute_ends.back() > upto) later_days_not_begun = true;
    // A day without minutes has no session to read. Otherwise a session counts as begun once its
    // first minute has ended, not when that minute opens.
    if (session->minute_ends.empty() || session->minute_ends.front() > upto) continue;
    auto day = parse_window_day(text);
    if (!day) return std::unexpected(std::move(day.error()));
    // A day that ended before `from` still enters the grid, as countback may need it, but it does
    // not hold back the trim.
    if (session->minute_ends.back() >= c.from) {
      std::int32_t m = *day;
      if (period_keys) {
        auto start = derived_period_start_date(c.target.resolution, *day);
        if (!start) return std::unexpected(std::move(start.error()));
        // A derived bar needs all the days of its period, so a day inside the window pulls min_day
        // back to the start of its period.
        m = *start;
      }
      min_day = std::min(min_day, m);
    }
    grid.push_back(text);
  }

  // Live rows already held, keyed by bar time (or by period start).
  std::map<std::int64_t, std::int32_t> live;
  for (const auto& [date, state] : states) {
    auto rows = daily ? native_daily_rows_for_source_day(state, std::nullopt)
                      : futures_source_day_prefix(state, c.target.resolution, plan.back_adjustment);
    if (!rows) continue;  // that day contributes nothing
    for (const RealtimeWireBar& row : *rows) {
      // `to` is exclusive while the as-of second is inclusive. A bucket still open at the as-of
      // instant is stamped with its later end, so it is not counted.
      if (row.t >= c.to || row.t > as_of_seconds) continue;
      if (period_keys) {
        auto start = derived_period_start_date(c.target.resolution, date);
        if (!start) return std::unexpected(std::move(start.error()));
        // Days of one period share a key, so live.size() counts period bars rather than days.
        live[*start] = *start;
      } else {
        live[row.t] = date;
      }
    }
  }
  // The test for 0 also guards the unsigned countback - 1 below, which would wrap.
  if (c.countback > 0 && live.size() >= c.countback) {
    auto it = live.rbegin();
    std::advance(it, static_cast<std::ptrdiff_t>(c.countback - 1));
    // The iterator stands on the countback-th newest bar. With live days 20240304, 20240305 and
    // 20240306 and countback 2 it is at 20240305; if min_day is 20240304, the bound becomes
    // 20240304, so days that reach `from` survive even when countback is already met.
    const std::int32_t bound = std::min(it->second, min_day);
    std::erase_if(grid, [&](const std::string& text) {
      auto day = parse_window_day(text);
      return day && *day < bound;
    });
  }
  return grid;
}

// Works in a fixed order: collect stored minutes, fill gaps, cut at observed_through, back-adjust,
// then fold into buckets. The fill and the adjustment thus see single source bars, and the cut
// keeps later minutes out of the aggregates.
Result<std::vector<RealtimeWireBar>> futures_source_day_prefix(const SourceSessionState& state,
                                                               std::string_view resolution,
                                                               const std::optional<BackAdjustmentPlan>& adjustment) {
  const SourceMinuteState& m = state.minute;
  if (!m.observed_through) return fail("futures_source_prefix_unavailable");
  const std::int64_t observed = *m.observed_through;
  auto session = source_days_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  auto day = parse_date_text(state.identity.trading_day);
  if (!day) return fail("futures_source_day_invalid");
  const std::int32_t date = date_to_yyyymmdd(*day);
  auto n = parse_decimal_u64(resolution);
  // A resolution that is not a plain number, such as "1D", ends here too: it has to be served from
  // the native daily record.
  if (!n || *n < 1 || *n > 240) return fail("futures_source_native_daily_required");

  std::vector<SourceRow> rows;
  for (auto it = m.minutes.begin(); it != m.minutes.end() && it->first <= observed; ++it) {
    const FuturesMinute& bar = it->second;
    auto volume = source_days_whole(bar.volume);
    // A missing open interest becomes 0 for the row. The output bars read it again from the stored
    // minutes, so this 0 does not reach them.
    auto oi = source_days_whole(bar.open_interest.value_or(0));
    if (!volume) return std::unexpected(std::move(volume.error()));
    if (!oi) return std::unexpected(std::move(oi.error()));
    rows.push_back(SourceRow{bar.bar_end, bar.open, bar.high, bar.low, bar.close, *volume, *oi, date});
  }
  // An empty day is accepted when no_trade_through equals observed_through, which shows that the
  // whole observed stretch had no trades. Otherwise the absence of minutes proves nothing.
  if (rows.empty() && m.no_trade_through != m.observed_through) {
    return fail("futures_source_prefix_empty_without_proof");
  }
  // Five-minute bars are stored under the sparse five-minute contract.
  const bool five = state.identity.source_contract == kNativeFiveSourceContract;
  auto filled = sparse_fill_minutes(state.identity.canonical, five ? "5m" : "1m",
                                    five ? kSourceDaysLc5Placeholder : kSourceDaysLc1Placeholder,
                                    state.identity.rules.rules_sha256, state.identity.rules.calendar_sha256, date,
                                    date, std::move(rows));
  if (!filled) return std::unexpected(std::move(filled.error()));
  rows = std::move(*filled);
  // The fill is asked for the whole date, so rows past the observed instant are removed; otherwise
  // minutes not yet observed would show up as bars.
  std::erase_if(rows, [&](const SourceRow& r) { return r.t > observed; });
  if (adjustment) {
    auto adjusted = apply_back_adjustment(*adjustment, adjustment->authority_sha256, std::move(rows));
    if (!adjusted) return std::unexpected(std::move(adjusted.error()));
    rows = std::move(*adjusted);
  }

  std::vector<RealtimeWireBar> out;
  // Stored five-minute bars already have the requested size and need no folding. A row without a
  // stored bar gets no open interest here, whereas the bucket path below carries forward the
  // latest one.
  if (*n == 5 && five) {
    out.reserve(rows.size());
    for (const SourceRow& r : rows) {
      auto stored = m.minutes.find(r.t);
      std::optional<double> oi = stored != m.minutes.end() ? stored->second.open_interest : std::nullopt;
      out.push_back(source_days_wire_row(r, static_cast<double>(r.volume), oi, state.identity));
    }
    return out;
  }
  // Keyed by bucket end, so the bars come out in ascending time.
  std::map<std::int64_t, std::vector<SourceRow>> buckets;
  for (const SourceRow& r : rows) {
    auto end = session_bucket_end(*session, r.t, static_cast<std::uint32_t>(*n));
    if (!end) return fail("futures_source_bucket_invalid");
    buckets[*end].push_back(r);
  }
  out.reserve(buckets.size());
  for (const auto& [end, bucket] : buckets) {
    auto bar = aggregate_bucket_bar(bucket, end, date);
    if (!bar) return std::unexpected(std::move(bar.error()));
    if (!bar->volume) return fail("futures_source_aggregate_invalid");
    if (!std::isfinite(*bar->volume) || *bar->volume > kSourceDaysMaxVolume) {
      return fail("futures_source_volume_overflow");
    }
    if (!bar->open || !bar->high || !bar->low || !bar->close) return fail("futures_source_aggregate_invalid");
    out.push_back(RealtimeWireBar{end, *bar->open, *bar->high, *bar->low, *bar->close, *bar->volume,
                                  source_days_open_interest_through(m.minutes, std::min(observed, end)),
                                  state.identity.trading_day, state.identity.canonical});
  }
  return out;
}

Result<std::vector<RealtimeWireBar>> native_daily_rows_for_source_day(
    const SourceSessionState& state, const std::optional<BackAdjustmentPlan>& adjustment) {
  if (!state.native_daily) return fail("futures_source_native_daily_required");
  const FuturesNativeDaily& daily = *state.native_daily;
  std::vector<RealtimeWireBar> out;
  // A zero-volume bar under another source contract is kept and goes through the normal path.
  if (daily.source_contract == kSourceDaysNativeDaily && daily.bar.volume == 0) return out;
  std::string digits = state.identity.trading_day;
  std::erase(digits, '-');
  auto date = parse_decimal_i64(digits);
  // "2024-03-05" has become 20240305 by now. The range is checked in 64 bits because the cast to
  // 32 bits below would not report a loss.
  if (!date || *date < std::numeric_limits<std::int32_t>::min() || *date > std::numeric_limits<std::int32_t>::max()) {
    return fail("futures_source_day_invalid");
  }
  auto volume = source_days_whole(daily.bar.volume);
  auto oi = source_days_whole(daily.bar.open_interest.value_or(0));
  if (!volume) return std::unexpected(std::move(volume.error()));
  if (!oi) return std::unexpected(std::move(oi.error()));
  std::vector<SourceRow> rows{SourceRow{daily.bar.bar_end, daily.bar.open, daily.bar.high, daily.bar.low,
                                        daily.bar.close, *volume, *oi, static_cast<std::int32_t>(*date)}};
  if (adjustment) {
    auto adjusted = apply_back_adjustment(*adjustment, adjustment->authority_sha256, std::move(rows));
    if (!adjusted) return std::unexpected(std::move(adjusted.error()));
    rows = std::move(*adjusted);
  }
  for (const SourceRow& r : rows) {
    // Volume and open interest come from the daily record, not the row, so a missing open interest
    // stays missing instead of turning into 0.
    out.push_back(source_days_wire_row(r, daily.bar.volume, daily.bar.open_interest, state.identity));
  }
  return out;
}

Result<JsonValue> plan_futures_source_days(const FuturesReadContext& context, std::string_view observed_as_of_ns,
                                           std::vector<FuturesSourceSnapshot> sources,
                                           const std::vector<std::string>& read_days) {
  auto plan = plan_web_history(context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Looked up by the revision in the plan's own context, so the instrument data belongs to the
  // revision the plan names.
  auto installed = web_authority_store_get(plan->context.plan_revision);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const std::string& canonical = plan->context.target.canonical;
  auto meta = (*installed)->instruments.find(canonical);
  // Only when the root was replaced between the plan and this lookup.
  if (meta == (*installed)->instruments.end()) return fail("web_history_instrument_unknown");
  const std::set<std::int32_t> no_trade =
      collect_verified_no_trade_dates(meta->second.verified_no_trade_dates, plan->history.base_period);
  auto as_of = parse_observed_as_of_ns(observed_as_of_ns, ObservedAsOfRule::kSourceDays);
  if (!as_of) return std::unexpected(std::move(as_of.error()));

  std::map<std::int32_t, SourceSessionState> states;
  for (FuturesSourceSnapshot& snapshot : sources) {
    if (snapshot.identity.canonical != canonical) continue;
    // The day must be read before the next statement, which moves the identity out of the
    // snapshot.
    auto day = parse_window_day(snapshot.identity.trading_day);
    if (!day) return std::unexpected(std::move(day.error()));
    auto state = validate_futures_source_snapshot(std::move(snapshot.identity), std::move(snapshot.data));
    // For two valid snapshots of one day the later wins; an invalid one leaves an earlier valid
    // state in place.
    if (state) states.insert_or_assign(*day, std::move(*state));
  }
  // Integer division drops the part of a second. Even the largest 64-bit nanosecond value gives
  // about 18.4 billion seconds, which fits the signed type.
  auto required = futures_window_day_grid(*plan, static_cast<std::int64_t>(*as_of / 1'000'000'000u), states);
  if (!required) return std::unexpected(std::move(required.error()));

  const std::uint64_t count =
      plan->history.base_period == "1d" ? std::min(plan->context.countback, kSourceDaysMaxDailyDays) : 1;
  // The days the caller has read, looked up once each (the list comes from
  // the request and may be long).
  const std::set<std::string_view> already_read(read_days.begin(), read_days.end());
  std::vector<std::string> picked;
  // Walks from the newest day back, and skipped days do not use up the count. For a daily base
  // with countback 2, required days 4 to 7 March, the 7th read and the 6th a no-trade day, it
  // picks the 5th and then the 4th; the reverse below restores ascending order.
  for (auto it = required->rbegin(); it != required->rend() && picked.size() < count; ++it) {
    if (already_read.contains(*it)) continue;
    auto day = parse_window_day(*it);
    if (day && no_trade.contains(*day)) continue;
    picked.push_back(*it);
  }
  std::reverse(picked.begin(), picked.end());

  JsonValue required_days = JsonValue::array();
  // Days already read and no-trade days stay in required_days; they are left out of source_days
  // alone.
  for (const std::string& d : *required) required_days.push_back(JsonValue(d));
  JsonValue source_days = JsonValue::array();
  for (const std::string& d : picked) source_days.push_back(JsonValue(d));
  JsonValue answer = JsonValue::object();
  answer.set("context", write_futures_read_context(plan->context));
  answer.set("history_only", JsonValue(plan->history_only));
  answer.set("observed_as_of_ns", JsonValue(observed_as_of_ns));
  answer.set("required_days", std::move(required_days));
  answer.set("source_cutover_trading_day", JsonValue(plan->source_cutover_trading_day));
  answer.set("source_days", std::move(source_days));
  return answer;
}

}  // namespace cme
