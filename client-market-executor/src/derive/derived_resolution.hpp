// Derived chart resolutions ("15", "3D", "2W", "6M") and the day, week and month
// periods behind derived bars. The trading-date integers (year*10000 + month*100
// + day) are read and written by parse_yyyymmdd_date / date_to_yyyymmdd
// (trading_date.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "derive/calendar_date.hpp"
#include "engine_error.hpp"

namespace cme {

inline constexpr std::string_view kKindMinute = "minute";
inline constexpr std::string_view kKindDay = "day";
inline constexpr std::string_view kKindWeek = "week";
inline constexpr std::string_view kKindMonth = "month";

struct DerivedResolution {
  std::string kind;             // "minute", "day", "week" or "month"
  std::uint16_t multiplier = 1; // 1..240 minutes, 2..365 days, 1..52 weeks, 1..120 months
  std::string base_resolution;  // "1", "5" or "1D"
};

// Takes a chart resolution text; returns its kind, multiplier and base.
// Refuses anything outside the grammar ("1D", "241", "5m") with "derived_edge_not_allowed".
Result<DerivedResolution> parse_chart_resolution(std::string_view text);

// Takes a kind ("day", "week", any other kind uses the month rule), a multiplier of
// 1 or more and a date; returns the first and last day of the period holding it.
// Refuses a month block leaving the supported range with "derived_month_invalid".
Result<std::pair<Date, Date>> derived_period_bounds(std::string_view kind, std::uint32_t multiplier, Date date);

// Takes a resolution text and a trading-date integer; returns the trading-date
// integer of the first day of its period. Codes of the three steps pass unchanged.
Result<std::int32_t> derived_period_start_date(std::string_view resolution, std::int32_t trading_date);

}  // namespace cme
