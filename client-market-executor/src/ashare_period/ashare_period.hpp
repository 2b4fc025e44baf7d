// Period arithmetic of mainland A-shares: the two sessions 09:30-11:30 and
// 13:00-15:00 Beijing time (fixed UTC+08:00, 240 session minutes), bar ends,
// calendar resolutions, base-bar plans, folding base bars into derived bars, and
// the live-edge corrections of bar times. Pure functions; the caller passes its
// clock as `observed_now`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/calendar_date.hpp"
#include "engine_error.hpp"

namespace cme {

struct AsharePeriodBar {
  std::int64_t t = 0;
  std::optional<double> open, high, low, close, volume, amount;
};

struct AshareCalendarPeriod {
  char unit = 'D';  // 'D', 'W' or 'M'
  std::int64_t count = 1;
};

struct AsharePeriodPlan {
  std::string target_resolution;
  std::string base_resolution;  // "60", "30", "15", "5", "1" or "1D"
  std::int64_t base_countback = 0;
  std::int64_t required_base_countback = 0;
  std::int64_t base_from = 0;
};

// The instant at which session minute s (1..240) ends on a Beijing date.
std::optional<std::int64_t> ashare_session_minute_time(Date beijing_date, std::int32_t s);
// The bar ends of multiplier N on a Beijing date: N, 2N, ... below 240, then 240.
std::vector<std::int64_t> ashare_day_bar_ends(Date beijing_date, std::int32_t n);
// True for symbols of the Shanghai, Shenzhen and Beijing exchanges (see prefixes).
bool is_ashare_symbol(std::string_view symbol);

// The end of the N-minute bar holding t; none before 09:30 or without a date.
std::optional<std::int64_t> ashare_minute_bar_end(std::int64_t t, std::int32_t n);
// Reads "W", "M", "nD" (2..365), "nW" (1..52), "nM" (1..120); else
// "ashare_period_resolution_invalid".
Result<AshareCalendarPeriod> parse_ashare_resolution(std::string_view text);
// ("1W", n) for weekly, ("1M", n) for monthly resolutions; none otherwise.
std::optional<std::pair<std::string, std::int64_t>> resolve_ashare_index_calendar_base(std::string_view text);
// Corrects up to two bar times near the live edge, in place. Never fails.
void compute_ashare_bar_times(std::vector<std::int64_t>& times, std::string_view symbol, std::int64_t n,
                              std::int64_t to, std::int64_t observed_now);
// The base bars a derived period needs. Codes "ashare_period_countback_invalid",
// "ashare_period_resolution_invalid".
Result<AsharePeriodPlan> plan_ashare_period(std::string_view resolution, std::int64_t from, std::int64_t countback);
// Folds base bars into target bars. Codes "ashare_period_rows_invalid",
// "ashare_period_resolution_invalid", "ashare_period_base_invalid",
// "ashare_period_timestamp_invalid".
Result<std::vector<AsharePeriodBar>> aggregate_ashare_periods(std::string_view resolution,
                                                              std::string_view base_resolution, std::int64_t to,
                                                              std::int64_t observed_now,
                                                              std::vector<AsharePeriodBar> bars);
// How far a request must reach to include the live bar; refuses a non-minute
// resolution with "ashare_period_resolution_invalid".
Result<std::int64_t> compute_ashare_live_upper_bound(std::string_view resolution, std::int64_t to,
                                                     std::int64_t observed_now);

}  // namespace cme
