// Bars of Hong Kong and US market indices in the exchange's local time: minute
// bars inside the index's trading windows (shorter on early-close days) and day,
// week and month periods on the local calendar; and the first period boundary at
// or after a requested end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "derive/calendar_date.hpp"
#include "engine_error.hpp"

namespace cme {

// (bar start, bar end, bar start) for minutes; (local midnight of the period's
// first date, the same, that date at 00:00 UTC) for calendar periods.
using IndexGridEntry = std::array<std::int64_t, 3>;

// Takes an instrument, a resolution, source times and day-end times; returns one
// entry per time (none outside every window). Codes "index_source_time",
// "index_resolution_invalid".
Result<std::vector<std::optional<IndexGridEntry>>> build_index_grid(std::string_view instrument,
                                                                    std::string_view resolution,
                                                                    const std::vector<std::int64_t>& times,
                                                                    const std::vector<std::int64_t>& day_ends);
// The local midnight of the first date, from the UTC date of `to` - 1 on, whose
// period begins at or after `to`. Codes "index_source_time",
// "index_resolution_invalid".
Result<std::int64_t> index_source_upper_bound(std::string_view instrument, std::string_view resolution,
                                              std::int64_t to);
// The first date of the "nD"/"nW"/"nM" period holding a local date; else
// "index_resolution_invalid".
Result<Date> index_period_start_date(Date local_date, std::string_view resolution);
// The instant of 00:00 local time on a date in the instrument's zone; a skipped
// or repeated midnight is "index_source_time".
Result<std::int64_t> index_local_midnight(std::string_view instrument, Date local_date);

}  // namespace cme
