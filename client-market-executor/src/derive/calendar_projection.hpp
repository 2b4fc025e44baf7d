// Calendar projection of a daily bar onto a derived day, week or month history.
//
// The page holds a futures history at a derived resolution ("2D", "1W", "1M")
// and receives the daily bar of one trading day. The projection tells it what
// to do with that bar: nothing (the day lies before the history's end), reload
// the history (the history is stale), or take a bar that replaces its last bar
// or is appended after it. Only the last history row is read; nothing changes.
#pragma once

#include <string_view>

#include "engine_error.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// Takes the history value, the daily value and the history's resolution.
// Returns {"s":"ok","bars":[]} (empty), the same with "refresh_history":true
// (refresh), or {"s":"ok","bars":[0 or 1 bar],"replace_last":bool}
// (projected). Codes, first failing step first: those of
// parse_chart_resolution, "calendar_resolution_invalid",
// "calendar_identity_missing", "calendar_trading_day_missing",
// "calendar_history_day_missing", "calendar_source_identity_mismatch",
// "calendar_trading_day_invalid", "calendar_history_day_invalid",
// "calendar_daily_invalid", "realtime_derived_bar_invalid",
// "calendar_history_invalid", "derived_trading_date_invalid" and those of
// derived_period_start_date. A member given twice counts with its last value.
Result<JsonValue> project_calendar_bars(JsonRef history, JsonRef daily, std::string_view resolution);

}  // namespace cme
