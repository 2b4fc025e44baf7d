// The turnover shadow of /history/compare: whether the native side could
// produce the sidecar's per-bar turnover (percent). A native series is built
// from the candidate's bars and the sidecar's daily turnover points (daily
// bars) or its outstanding-share timeline (every other resolution), compared
// with the sidecar's `turnover` array, and reported with the known risk of the
// method. It replaces nothing, fetches nothing and writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_package_reader.hpp"

namespace orv::history {

struct InprocTurnoverSeries {
  nlohmann::json payload;       // {"s":..,"t":[..],"v":[..]}
  std::string turnover_source;  // "pytdx_daily_turnover_source_capability" or "outstanding_share_timeline"
};

// Takes the resolution, the candidate's UDF payload and the two point lists.
// Returns one `v` element (4 decimals, or null) per element of the payload's
// `t`: the day's turnover point for "1D" with points, else volume / shares ×
// 100 from the last positive share point on or before the bar's day.
InprocTurnoverSeries build_inproc_turnover_series(std::string_view resolution, const nlohmann::json& candidate_payload,
                                                  const std::vector<OutstandingSharePoint>& share_points,
                                                  const std::vector<TurnoverPoint>& daily_points);

// The method's known risk for `resolution` and the daily point count.
std::string turnover_known_risk(std::string_view resolution, size_t daily_point_count);

// The object of a shadow that was not run, with its `reason`.
nlohmann::json skipped_turnover_shadow(std::string_view resolution, std::string_view reason);

// Takes the baseline's JSON value (none: the body was not JSON), the
// candidate's UDF payload, the resolution and the point lists. Returns the
// skipped object or the eligible one with its comparison. Never fails.
nlohmann::json turnover_shadow(const std::optional<nlohmann::json>& baseline, const nlohmann::json& candidate_payload,
                               std::string_view resolution, const std::vector<OutstandingSharePoint>& share_points,
                               const std::vector<TurnoverPoint>& daily_points);

}  // namespace orv::history
