// Answer values of the period and grid operations: a time pair as the list
// [start, end], a missing entry as null, a number that is not finite as null.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ashare_period/ashare_period.hpp"
#include "json_value.hpp"
#include "overseas_period/index_grid.hpp"
#include "overseas_period/overseas_grid.hpp"

namespace cme {

// `ashare_period_aggregate`, `ashare_forward_adjustment`: bar objects with all
// seven members t, open, high, low, close, volume, amount.
JsonValue write_ashare_period_bars(const std::vector<AsharePeriodBar>& bars);
// `ashare_period_plan`: the five plan members.
JsonValue write_ashare_period_plan(const AsharePeriodPlan& plan);
// `ashare_index_calendar_base`: [label, count] or null.
JsonValue write_ashare_index_calendar_base(const std::optional<std::pair<std::string, std::int64_t>>& base);
// `us_equity_calendar`: [open, close] pairs in ascending open order.
JsonValue write_us_equity_calendar(const std::map<std::int64_t, std::int64_t>& sessions);
// `us_equity_regular_grid`, `overseas_minute_grid`, `us_futures_buckets` (minutes).
JsonValue write_time_pairs(const std::vector<std::optional<TimePair>>& pairs);
JsonValue write_time_pairs(const std::vector<TimePair>& pairs);
// `index_grid`: three-integer lists or null.
JsonValue write_index_grid(const std::vector<std::optional<IndexGridEntry>>& entries);
// Integer lists: `ashare_bar_times`, `us_futures_buckets` (periods).
JsonValue write_integers(const std::vector<std::int64_t>& values);

}  // namespace cme
