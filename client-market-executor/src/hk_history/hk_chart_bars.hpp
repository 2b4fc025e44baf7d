// HK chart bar building: source rows (one-minute rows of the live session or
// the server history, and daily rows) grouped into the bars of a derived
// chart resolution.
//
// Minute resolutions (N of 1..240) fill the trading session's N-minute
// buckets, measure how much of each bucket the rows cover (a shortfall marks
// `orvanta_hk_coverage_gap`), and give an archive close-span row that does not
// fit its bucket a bar of its own. Day, week and month resolutions group rows
// by derived period and stamp each bar with the period's first opening minute
// and last closing minute. A bar ending after the latest row end of the call
// is still forming. Sessions are resolved once per trading day and periods
// once per call.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "hk_history/hk_history_window.hpp"

namespace cme {

// The bars of a derived resolution. With `rules`, sessions come from those
// carried rules; else from the default engine (the embedded HK rules). With
// the floor on, minutes ending at or before `floor` are not expected.
// Codes of parse_chart_resolution (also for "1D") and derived_period_bounds;
// "hk_history_rules_invalid", "hk_history_day_invalid",
// "hk_history_time_invalid", "hk_history_bounds_invalid",
// "hk_history_facts_invalid", "hk_history_calendar_unavailable",
// "hk_history_calendar_empty".
Result<std::vector<HkChartBar>> build_hk_chart_bars(std::string_view canonical, std::string_view resolution,
                                                    std::vector<HkChartBar> rows, const HkCarriedRules& rules,
                                                    bool floor_on, std::int64_t floor);

// The rows unchanged for "1", "5", "15" and "1D"; else build_hk_chart_bars
// without rules and with the floor off.
Result<std::vector<HkChartBar>> hk_bars_for_resolution(std::string_view canonical, std::string_view resolution,
                                                       std::vector<HkChartBar> rows);

// The row's trading date as YYYYMMDD under "1D", else the first date of its
// derived period; "hk_daily_basis_invalid" and codes of
// derived_period_start_date.
Result<std::int32_t> hk_daily_basis(std::string_view resolution, const HkChartBar& row);

// The row's (orvanta_bar_start, orvanta_bar_end): "hk_history_time_invalid"
// when either is not a signed 64-bit integer, "hk_history_bounds_invalid"
// when start is not before end.
Result<std::pair<std::int64_t, std::int64_t>> hk_row_bounds(const HkChartBar& row);

}  // namespace cme
