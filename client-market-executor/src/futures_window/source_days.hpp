// Live source days of a futures chart window: which trading days after the
// history cutover the window needs from live source sessions, which of them
// the caller should read next, and the bars of one source day (its minute
// prefix at a minute resolution, or its native daily bar).
//
// Nothing here keeps state; the installed web authority is read through the
// web authority store, and a session engine is loaded per call so that
// catalog bindings made since are seen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/web_history_plan.hpp"
#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "futures_source_records.hpp"
#include "json_value.hpp"
#include "realtime_wire_bar.hpp"
#include "source_row.hpp"
#include "source_session_state.hpp"

namespace cme {

// How an `observed_as_of_ns` text is read: both take decimal digits after
// at most one "+" and refuse overflow of 64 bits; the window refuses 0 and
// more than 20 digits, the source-days plan takes 0.
enum class ObservedAsOfRule : std::uint8_t { kWindow, kSourceDays };
// The instant in nanoseconds, or "futures_window_as_of_invalid".
Result<std::uint64_t> parse_observed_as_of_ns(std::string_view text, ObservedAsOfRule rule);

// A "%Y-%m-%d" day as YYYYMMDD, or "futures_window_day_invalid".
Result<std::int32_t> parse_window_day(std::string_view text);

// The trading days after the plan's cutover (the cutover itself for a
// "source_pending" plan) up to four days past `as_of_seconds` (or `to` - 1
// when earlier) whose session has begun, ascending "%Y-%m-%d"; trimmed to
// start where the live rows of `states` (by YYYYMMDD) already give
// `countback` bars. Empty for a history-only plan. Codes:
// "futures_window_rules_invalid", "futures_window_as_of_invalid",
// "futures_window_day_invalid", "futures_window_calendar_unavailable", and
// those of derived_period_start_date.
Result<std::vector<std::string>> futures_window_day_grid(const WebHistoryPlan& plan, std::int64_t as_of_seconds,
                                                         const std::map<std::int32_t, SourceSessionState>& states);

// The bars of one source day at the minute resolution `resolution` ("1" to
// "240"), up to the state's `observed_through`: sparse minutes filled,
// back-adjusted by `adjustment` when given, folded into session buckets.
// Codes: "futures_source_prefix_unavailable", "futures_source_rules_invalid",
// "futures_source_session_invalid", "futures_source_day_invalid",
// "futures_source_native_daily_required", "futures_source_prefix_empty_without_proof",
// "futures_source_bucket_invalid", "futures_source_aggregate_invalid",
// "futures_source_volume_overflow", and those of the sparse fill, back
// adjustment and bar aggregation.
Result<std::vector<RealtimeWireBar>> futures_source_day_prefix(const SourceSessionState& state,
                                                               std::string_view resolution,
                                                               const std::optional<BackAdjustmentPlan>& adjustment);

// The day's bar from its native daily record: none for a zero-volume TDX
// native daily bar, none when back adjustment drops it. Codes:
// "futures_source_native_daily_required", "futures_source_day_invalid",
// "futures_source_volume_overflow", and those of back adjustment.
Result<std::vector<RealtimeWireBar>> native_daily_rows_for_source_day(
    const SourceSessionState& state, const std::optional<BackAdjustmentPlan>& adjustment);

// The `futures_source_days_plan` operation: {context, history_only,
// observed_as_of_ns, required_days, source_cutover_trading_day, source_days}.
// `source_days` are the latest required days not in `read_days` and not
// verified no-trade days: one for a minute base, up to min(countback, 64) for
// a daily base. Snapshots of other canonicals and snapshots that fail their
// checks are left out; a malformed trading day fails the plan. Codes of
// plan_web_history and the store, "web_history_instrument_unknown", and the
// codes of parse_window_day, parse_observed_as_of_ns and the day grid.
Result<JsonValue> plan_futures_source_days(const FuturesReadContext& context, std::string_view observed_as_of_ns,
                                           std::vector<FuturesSourceSnapshot> sources,
                                           const std::vector<std::string>& read_days);

}  // namespace cme
