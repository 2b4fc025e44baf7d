/*
 * Builds what a day-based web chart needs to show the live trading day. The view builder finds the
 * period holding that day, keeps the history rows of the period that precede it, adds the native
 * daily bar and derives the period's bar from them. It returns early when an earlier day must be
 * waited for or when there is nothing to derive. The basis it hands back stays unadjusted, while
 * back adjustment touches only the rows used for derivation. Open interest is written last, by the
 * same period rule, and a separate search steps through compatibility edges with a position kept
 * by the caller.
 */
#include "futures_window/web_source_day.hpp"

#include <cmath>

#include <algorithm>
#include <map>

#include "back_adjustment/back_adjustment.hpp"
#include "derive/derived_resolution.hpp"
#include "futures_window/window_rows.hpp"
#include "history_execution/history_execution.hpp"
#include "saturating_int.hpp"
#include "trading_date.hpp"

namespace cme {

namespace {

// The closing dash is part of the prefix, so an id of just "web-exhq" does not match.
constexpr std::string_view kWebSourceDayEdgePrefix = "web-exhq-";
constexpr std::string_view kWebSourceDayNativeDaily = "tdx-exhq-native-daily-v1";

// At "1D" a day is its own period. Longer resolutions ask the derivation rule, so that the period
// found here and the bar derived later agree: at "1W", 20250925 belongs to the week of 20250922.
Result<std::int32_t> web_source_day_period_start(std::string_view resolution, std::int32_t day) {
  if (resolution == "1D") return day;
  return derived_period_start_date(resolution, day);
}

Result<std::int32_t> web_source_day_date(std::string_view text) {
  const auto d = parse_date_text(text);
  if (!d) return fail("futures_window_day_invalid");
  return date_to_yyyymmdd(*d);
}

}  // namespace

// Call it repeatedly with the same `position` to walk through the matches. The result points into
// the caller's `edges`, so it lasts only as long as that storage. The volume, tick and open
// interest contracts are not compared.
const SourceCompatibility* find_web_source_compatibility_edge(std::span<const SourceCompatibility> edges,
                                                              std::size_t& position, std::string_view engine_abi,
                                                              std::string_view eo_source_contract,
                                                              std::string_view live_source_contract,
                                                              std::string_view rule_sha256,
                                                              std::string_view calendar_sha256) {
  while (position < edges.size()) {
    // The position advances before the tests, so a match is already passed when it is returned and
    // the next call cannot find it again.
    const SourceCompatibility& e = edges[position++];
    if (e.edge_id.size() > 8 && e.edge_id.starts_with(kWebSourceDayEdgePrefix) &&
        e.eo_source_contract == eo_source_contract && e.live_source_contract == live_source_contract &&
        e.rule_sha256 == rule_sha256 && e.calendar_sha256 == calendar_sha256 && e.engine_abi == engine_abi &&
        e.price_mode == "raw_unadjusted") {
      return &e;
    }
  }
  return nullptr;
}

// Works in two passes: the entries are first reduced to one per period, then the rows look up
// their own period. An error in the second pass leaves the rows before it already changed.
Result<void> fill_period_open_interest(std::vector<RealtimeWireBar>& rows, std::string_view resolution,
                                       std::span<const std::pair<std::int32_t, std::optional<double>>> open_interest) {
  // One entry per period: the greatest day, the later entry on a tie.
  std::map<std::int32_t, std::pair<std::int32_t, std::optional<double>>> by_period;
  for (const auto& entry : open_interest) {
    auto period = web_source_day_period_start(resolution, entry.first);
    if (!period) return std::unexpected(std::move(period.error()));
    auto [it, inserted] = by_period.emplace(*period, entry);
    // With weekly entries for 20250923 and 20250925 the second wins, whichever comes first in the
    // span.
    if (!inserted && entry.first >= it->second.first) it->second = entry;
  }
  for (RealtimeWireBar& row : rows) {
    // A row without a date belongs to no known period and keeps the open interest it has.
    if (!row.trading_date) continue;
    auto day = web_source_day_date(*row.trading_date);
    if (!day) return std::unexpected(std::move(day.error()));
    auto period = web_source_day_period_start(resolution, *day);
    if (!period) return std::unexpected(std::move(period.error()));
    const auto it = by_period.find(*period);
    // The chosen entry is copied even when its value is absent, which clears the row's open
    // interest. Rows whose period has no entry are left alone.
    if (it != by_period.end()) row.open_interest = it->second.second;
  }
  return {};
}

// The steps must keep their order: the wait for an earlier day comes before the native daily bar
// is required, and the basis is stored before adjustment changes the rows.
Result<WebSourceDayView> build_web_source_day_view(const WebHistoryPlan& plan, FuturesCalendarBasis basis,
                                                   const SourceSessionState& state) {
  const std::string& resolution = plan.context.target.resolution;
  // 1-2. The live day and the start of its period.
  auto live_day = web_source_day_date(state.identity.trading_day);
  if (!live_day) return std::unexpected(std::move(live_day.error()));
  const std::int32_t b = *live_day;
  auto start = web_source_day_period_start(resolution, b);
  if (!start) return std::unexpected(std::move(start.error()));
  const std::int32_t p = *start;

  WebSourceDayView view;
  // 3. An earlier day of this period is still forming: wait for it.
  if (basis.forming_trading_day && p <= *basis.forming_trading_day && *basis.forming_trading_day < b) {
    const auto forming = parse_yyyymmdd_date(*basis.forming_trading_day);
    if (!forming) return fail("futures_window_day_invalid");
    view.calendar_pending_day = format_date_text(*forming);
    view.calendar_basis = std::move(basis);
    return view;
  }
  // 4. The period's rows and no-trade days before the live day.
  std::vector<SourceRow> rows;
  // The live day is excluded, so a row the basis already holds for it is replaced by the one added
  // below and not counted twice. Order is kept, and the uses of front() and back() rely on the
  // basis rows being in ascending order.
  for (const SourceRow& r : basis.rows) {
    if (r.trading_date >= p && r.trading_date < b) rows.push_back(r);
  }
  // Stays unset when the live day opens its period. At "1D" the start equals the live day, so no
  // row passes the filter and no bar is replaced.
  if (!rows.empty()) view.replace_bar_end = rows.back().t;
  std::vector<std::int32_t> no_trade;
  for (std::int32_t d : basis.no_trade_dates) {
    if (d >= p && d < b) no_trade.push_back(d);
  }
  // 5-7. The live day's native daily bar.
  if (!state.native_daily) return fail("futures_source_native_daily_required");
  const FuturesNativeDaily& daily = *state.native_daily;
  if (daily.source_contract == kWebSourceDayNativeDaily && daily.bar.volume == 0) {
    // A finished day without volume is settled as a no-trade day, and any earlier rows of the
    // period are still derived below. An unfinished one may yet trade, so it is recorded as
    // forming and nothing is derived.
    if (daily.completed) {
      no_trade.push_back(b);
    } else {
      view.calendar_basis = FuturesCalendarBasis{std::move(rows), std::move(no_trade), b};
      return view;
    }
  } else {
    // Prices stay doubles, truncated toward zero (finite: the state's checks);
    // volume and open interest are whole numbers the checks keep within 2^53.
    const auto volume = checked_double_to_i64(daily.bar.volume);
    // A source row needs a number, so absent open interest is stored as 0. The original optional
    // value is put on the derived bars at the end.
    const auto oi = daily.bar.open_interest ? checked_double_to_i64(*daily.bar.open_interest) : std::optional<std::int64_t>(0);
    const bool finite = std::isfinite(daily.bar.open) && std::isfinite(daily.bar.high) &&
                        std::isfinite(daily.bar.low) && std::isfinite(daily.bar.close);
    if (!finite || !volume || !oi) return fail("futures_window_history_invalid");
    auto whole = [](double price) { return std::trunc(price) + 0.0; };  // -0.5 gives 0, not -0
    rows.push_back(SourceRow{daily.bar.bar_end, whole(daily.bar.open), whole(daily.bar.high), whole(daily.bar.low),
                             whole(daily.bar.close), *volume, *oi, b});
  }
  // 8. The new basis, before any adjustment.
  view.calendar_basis = FuturesCalendarBasis{rows, no_trade, daily.completed ? std::nullopt : std::optional(b)};
  // 9. Nothing to derive.
  if (rows.empty()) return view;

  // 10. Derive the period's bar from the adjusted rows.
  if (plan.back_adjustment) {
    auto adjusted = apply_back_adjustment(*plan.back_adjustment, plan.back_adjustment->authority_sha256, std::move(rows));
    if (!adjusted) return std::unexpected(std::move(adjusted.error()));
    rows = std::move(*adjusted);
    // Adjustment can drop every row that lies before its coverage. The view then still carries the
    // unadjusted basis.
    if (rows.empty()) return view;
    const std::int32_t first_row_day = rows.front().trading_date;
    // No-trade days before the first surviving row would fall outside the range that is handed to
    // the derivation.
    std::erase_if(no_trade, [&](std::int32_t d) { return d < first_row_day; });
  }
  auto first_day = web_source_day_date(plan.history.instrument_first_trading_date);
  if (!first_day) return std::unexpected(std::move(first_day.error()));
  // Without a terminal date the live day stands in as the instrument's last day.
  std::int32_t last_day = b;
  if (plan.history.instrument_terminal_trading_date) {
    auto terminal = web_source_day_date(*plan.history.instrument_terminal_trading_date);
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    last_day = *terminal;
  }
  DerivationInput input;
  input.canonical = plan.context.target.canonical;
  input.resolution = resolution;
  // The window runs from the first row to one second past the live bar's end and asks for a single
  // bar, the one of this period. The addition saturates so that an extreme end time cannot
  // overflow.
  input.request_from = rows.front().t;
  input.request_to = saturating_add(daily.bar.bar_end, 1);
  input.request_countback = 1;
  input.generation = plan.history.generation;
  input.manifest_sha256 = plan.history.manifest_sha256;
  input.rule_sha256 = plan.history.rule_sha256;
  input.calendar_sha256 = plan.history.calendar_sha256;
  input.instrument_terminal_reason = plan.history.instrument_terminal_reason;
  input.through_trading_date = state.identity.trading_day;
  input.instrument_first_trading_date = *first_day;
  input.instrument_terminal_trading_date = last_day;
  input.instrument_delisted = plan.history.instrument_terminal_trading_date.has_value();
  // These dates must be read before `rows` is moved into the input below.
  input.selected_first_trading_date = rows.front().trading_date;
  input.selected_last_trading_date = rows.back().trading_date;
  input.rows = std::move(rows);
  auto answer = derive_native_daily_window(std::move(input), plan.back_adjustment, no_trade);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto derived = read_history_answer_rows(*answer);
  if (!derived) return std::unexpected(std::move(derived.error()));
  // Takes the value from the daily bar and not from the source row, so absent open interest stays
  // absent instead of showing as 0.
  const std::pair<std::int32_t, std::optional<double>> oi_entry{b, daily.bar.open_interest};
  if (auto filled = fill_period_open_interest(*derived, resolution, std::span(&oi_entry, 1)); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  view.rows = std::move(*derived);
  return view;
}

}  // namespace cme
