// Bars of US equity and foreign-exchange series: regular sessions from a
// calendar of New York trading days, session-bounded minute and day bars,
// epoch-aligned fixed periods, and foreign-exchange periods on the UTC calendar.
// All periods are half-open [start, end) in Unix seconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error.hpp"

namespace cme {

using TimePair = std::pair<std::int64_t, std::int64_t>;

// One element of the calendar's `days` list as its texts; `object` false when
// the element is not a JSON object, a member none when absent or not a text.
struct UsCalendarDayText {
  bool object = true;
  std::optional<std::string> date, open, close;
};

// Takes the days of a calendar (New York dates and "%H:%M" or "%H%M" clocks);
// returns open -> close instants. An empty list is
// "regular_session_calendar_unavailable"; a bad element, a skipped or repeated
// local time, or an open not before its close "regular_session_calendar_invalid".
Result<std::map<std::int64_t, std::int64_t>> build_us_equity_calendar(const std::vector<UsCalendarDayText>& days);

class JsonRef;
// The same from the request's `calendar` value: an object whose `days` member is
// a non-empty list, else "regular_session_calendar_unavailable".
Result<std::map<std::int64_t, std::int64_t>> build_us_equity_calendar_value(JsonRef calendar);

// "D"/"1D" 86,400 s; N of 1..59 or 60, 120, 180, 240 minutes; else
// "resolution_not_supported".
Result<std::int64_t> parse_overseas_resolution(std::string_view text);

// Per time, the bar inside the last session opened at or before it, cut at the
// session close; none outside every session. Sessions in ascending open order.
std::vector<std::optional<TimePair>> bucket_times_in_sessions(const std::vector<std::int64_t>& times,
                                                              const std::vector<TimePair>& sessions,
                                                              std::int64_t period);
// Per time, the epoch-aligned period holding it.
std::vector<TimePair> bucket_times_fixed_period(const std::vector<std::int64_t>& times, std::int64_t period);
// The UTC-calendar period of a foreign-exchange time. Codes "fx_timestamp_invalid",
// "resolution_not_supported".
Result<TimePair> fx_period_bounds(std::int64_t t, std::string_view resolution);

}  // namespace cme
