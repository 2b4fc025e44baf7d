// The `hk_source_projection` operation: an owner's live source session laid
// onto an HK index futures chart. Minute charts get the session's observed
// one-minute bars built into the chart resolution; day, week and month charts
// get the session's native daily bar merged into the caller's daily rows (the
// daily basis) and the bars of the latest period built from them. The
// operation reads a copy of the session and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

struct HkSourceProjection {
  enum class Shape : std::uint8_t { kFull, kNoNativeDaily, kConfirmationNeeded };
  Shape shape = Shape::kFull;
  std::vector<HkChartBar> bars;
  std::vector<HkChartBar> daily_basis;  // the new daily basis (day path, full shape)
  // True when the answer's daily basis is the request's, unchanged: the minute
  // path, and the two day-chart shapes without a merge.
  bool daily_basis_from_request = false;
  JsonValue source_identity;  // full shape only
  std::optional<std::string> source_prefix_sample_started_at_ns;
  std::optional<std::string> source_sample_started_at_ns;
};

// True when the resolution's last character is "D", "W" or "M".
bool is_daily_resolution(std::string_view resolution);

// Each row a day row of an HK trading day of `canonical` under the embedded
// rules (time at 00:00 UTC of its tradingDate in ms, strictly ascending,
// volume absent or null, boolean isBarClosed, the session's open and close,
// whole positive ordered prices, open interest absent, null or a whole
// non-negative number); else "hk_daily_basis_invalid".
Status validate_daily_basis_rows(std::string_view canonical, const std::vector<HkChartBar>& rows);
// True when a row with a string tradingDate before `day` is not closed.
bool has_unclosed_earlier_day(const std::vector<HkChartBar>& rows, std::string_view day);
// Removes the rows whose tradingDate is `day`.
void drop_trading_day_rows(std::vector<HkChartBar>& rows, std::string_view day);
// Stable ascending sort by time; rows without an integer time first.
void sort_rows_by_time(std::vector<HkChartBar>& rows);
// The rows whose daily basis equals the last row's; codes of hk_daily_basis.
Result<std::vector<HkChartBar>> retain_latest_basis_rows(std::string_view resolution, std::vector<HkChartBar> rows);

// The operation. Codes of validate_hk_history_context and
// lookup_source_snapshot; "hk_source_canonical_mismatch",
// "hk_history_rules_invalid", "hk_history_day_invalid",
// "hk_daily_basis_invalid", "futures_source_prefix_unavailable" and the codes
// of the bar builder.
Result<HkSourceProjection> project_hk_source(std::string_view owner, const FuturesReadContext& context,
                                             std::vector<HkChartBar> daily_basis);
// The same with the daily basis typed from `request_basis` (an array of rows;
// none when absent) only on the day path, once the session is found.
Result<HkSourceProjection> project_hk_source_from_request(std::string_view owner, const FuturesReadContext& context,
                                                          std::optional<JsonRef> request_basis);

// The answer object's text (members in name order). `request_basis` is the
// request's `daily_basis` as given (none: an empty array); it is written,
// value for value, where the projection echoes it (daily_basis_from_request).
std::string write_hk_source_projection(const HkSourceProjection& projection,
                                       std::optional<JsonRef> request_basis);

}  // namespace cme
