// Window selection and coverage of native history: which bars answer a
// request's from/to/countback, when a request lies before the first bar (a
// no-data answer pointing at that bar), when a producer holds too little
// history to answer; the resolutions no source stores (weekly, monthly and
// multi-day bars from daily ones, custom minute periods from a base minute
// series); live minute bar times and forward adjustment. Period arithmetic is
// the market engine's; this module converts bars, calls it and maps its codes.
// Every "now" is the caller's wall clock in Unix seconds (0 or below: the clock
// could not be read, which counts as live).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_query.hpp"

namespace orv::history {

// Served: bars (possibly none) and an optional next time. Failed: `failure`.
// A served result without bars but with a next time is the before-first-bar answer.
struct WindowResult {
  std::vector<HistoryBar> bars;
  std::optional<int64_t> next_time;
  std::optional<std::string> failure;
  bool served() const { return !failure.has_value(); }
};

// For an "interval_current" request (orv_request_mode), the daily bars that
// cover `c` periods of its resolution: W c×5+10, M c×23+23, 3M c×66+23,
// 12M c×252+23, <N>W, <N>M and <N>D alike (N below 1 counts as 1), else `c`;
// nothing for other requests. Saturates at the int64 maximum.
std::optional<int64_t> interval_current_daily_countback(const HistoryQuery& query, int64_t c);

// Nominal bar span of a resolution, a gap tolerance ("30" 7200, "1D" 604800,
// "2D" 172800); 86400 for anything unreadable.
int64_t resolution_span_seconds(std::string_view resolution);
// "W", "M", "1W", "1M", "3M", "12M" and <N>D/<N>W/<N>M with N >= 2.
bool is_high_period(std::string_view resolution);
// The resolution as a signed decimal when it lies in 1..240; none otherwise.
std::optional<int64_t> minute_resolution(std::string_view resolution);
// True when the raw query holds a parameter whose percent-decoded name is `name`.
bool query_has_key(std::string_view raw_query, std::string_view name);

// Sorted by time, duplicates of a time dropped, cut to `to` and `from`; a
// window short of the allowance takes the last allowance bars up to `to`.
std::vector<HistoryBar> select_history_window(std::vector<HistoryBar> bars, const HistoryQuery& query,
                                              int64_t now);
// select_history_window of bars already sorted and without repeated times
// (sort_dedup_bars), which are not looked at again for it.
std::vector<HistoryBar> select_sorted_history_window(std::vector<HistoryBar> bars, const HistoryQuery& query,
                                                     int64_t now);
// The last allowance bars of an open-ended, empty-interval or
// "interval_current" request; other lists unchanged.
std::vector<HistoryBar> trim_to_countback(std::vector<HistoryBar> bars, const HistoryQuery& query, int64_t now);

// "<label>_insufficient_coverage: rows=<rows> required=<required>" when the
// source cannot fill the request; none when it can or is excused.
std::optional<std::string> insufficient_coverage_check(size_t rows, size_t total, int64_t required,
                                                       bool first_known, int64_t first_time,
                                                       std::optional<int64_t> listing_time,
                                                       const HistoryQuery& query, std::string_view label);

// Coverage of a selected window: before-first-bar, a shortfall, or the bars
// trimmed to the countback (next time = first time when the series starts in
// the window and its listing excuses the short history).
WindowResult check_window_coverage(std::vector<HistoryBar> selected, bool first_known, int64_t first_time,
                                   size_t total, const HistoryQuery& query, std::string_view label,
                                   std::optional<int64_t> listing_time, int64_t now);

// Widens high and low over open and close when they miss them by a rounding
// gap (at most max(1e-5 x the largest price magnitude (at least 1), 0.02)).
void repair_bar_extremes(HistoryBar& bar);

// Rewrites the times of a live six-digit minute series to the bar ends the
// chart expects; does nothing otherwise. False when the times stayed as
// they were for certain.
bool retime_live_minute_bars(std::vector<HistoryBar>& bars, const HistoryQuery& query, int64_t now);
// Forward-adjusts open, high, low and close by the events; nothing else changes.
void apply_forward_adjustment(std::vector<HistoryBar>& bars, const std::vector<AshareQfqEvent>& events);

// Daily bars folded into `target` (weekly, monthly, multi-day); the engine's
// codes, "ashare_period_timestamp_invalid" as "high_period_resample_invalid_timestamp".
struct ResampleResult {
  std::vector<HistoryBar> bars;
  std::optional<std::string> failure;
};
ResampleResult resample_high_period(const std::vector<HistoryBar>& daily, std::string_view target,
                                    std::string_view base);

// The query with which the base series of a custom period is fetched: the
// plan's base resolution, start and uncapped countback; `base`, `from` and
// countback unchanged when no plan exists. `to` never changes.
HistoryQuery custom_intraday_base_query(const HistoryQuery& query, std::string_view base, int64_t now);

// "<label>_custom_<target>m_from_<base>m".
std::string custom_period_label(std::string_view label, std::string_view target, std::string_view base);

// Builds the requested custom minute period from base bars: repair, live
// times, forward adjustment in adjusted modes, aggregation, window and
// coverage, then the payload written and read back. Failures are failed
// candidates under `label` ("custom_intraday_invalid_target", ..._invalid_base,
// ..._incompatible_base, "pytdx_sidecar_empty", the engine's codes, shortfalls).
HistoryCandidate build_custom_intraday(std::string_view label, const HistoryQuery& query, std::string_view base,
                                       std::vector<HistoryBar> base_bars, const std::vector<AshareQfqEvent>& events,
                                       std::optional<int64_t> listing_time, int64_t now);

// Sorts by time (stable) and drops each bar whose time equals the one before.
void sort_dedup_bars(std::vector<HistoryBar>& bars);

// The request's window from the package at `package`: bars up to `to`, the
// before-first-bar answer, the package's coverage ("server_package" label) and
// staleness for live requests; the reader's failure text passes through.
WindowResult server_package_history(const std::filesystem::path& package, const HistoryQuery& query, int64_t now);

// A candidate of served bars: the bars as their payload reads them back and
// their count, with the report of that payload (against the query) left for
// the reader that needs it. Shared by every producer that serves a window
// result. The bars are rounded in place, not copied.
// `prices_rounded`: the bars' prices, volumes and amounts are already as
// rounded_bars leaves them (bars of an earlier served candidate), so only what
// can still change is rounded again.
HistoryCandidate served_window_candidate(std::string label, WindowResult result, const HistoryQuery& query,
                                         int64_t now, bool prices_rounded = false);
// served_window_candidate of bars already as their payload reads them back
// (each bar through round_bar), which are taken as they are.
HistoryCandidate served_read_back_candidate(std::string label, WindowResult result, const HistoryQuery& query,
                                            int64_t now);

}  // namespace orv::history
