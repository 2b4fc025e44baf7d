// Calendar dates and instants of the engine's time model.
//
// Dates are `Date` values (trading_date.hpp), proleptic Gregorian days without
// a time zone; here they are also counted as day numbers from 1970-01-01. The
// supported range is the years -32,767 to 32,767; conversions that leave it
// answer none. Instants are signed 64-bit Unix seconds.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trading_date.hpp"

namespace cme {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

inline constexpr std::int64_t kMinYear = -32767;
inline constexpr std::int64_t kMaxYear = 32767;
inline constexpr std::int64_t kChinaOffsetSeconds = 28800;  // UTC+08:00, no daylight saving

// Day number of a civil date (no range or validity check).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Civil date of a day number (no range check).
CivilDate civil_from_days(std::int64_t days);
// True when the civil date names a real day inside the supported range.
bool civil_valid(std::int64_t year, unsigned month, unsigned day);
// The date of a real civil day inside the supported range, else none.
std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day);
// Days from 1970-01-01 of a date.
inline std::int64_t day_number(Date d) { return std::chrono::sys_days(d).time_since_epoch().count(); }
// The date of a day number inside the supported range, else none.
std::optional<Date> date_from_day_number(std::int64_t days);
// The date of a day number known to lie inside the supported range.
inline Date date_at(std::int64_t days) { return Date{std::chrono::sys_days{std::chrono::days{days}}}; }
// True when the date is valid and inside the supported range.
bool date_in_range(Date d);
// Date plus n days; none outside the supported range.
std::optional<Date> add_days(Date d, std::int64_t n);
// 0 for Monday .. 6 for Sunday.
unsigned iso_weekday(Date d);
inline bool is_weekend(Date d) { return iso_weekday(d) >= 5; }
// Days from January 1 (0 for January 1).
unsigned day_of_year_index(Date d);
// ISO week-numbering year and week (1..53).
struct IsoWeek {
  std::int64_t year;
  unsigned week;
};
IsoWeek iso_week(Date d);

// Floor division and modulo for signed integers.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The date holding an instant after adding an offset; none outside the range.
std::optional<Date> date_of_instant(std::int64_t unix_seconds, std::int64_t offset_seconds = 0);
// Seconds into the day of an instant after adding an offset (0..86399).
inline std::int64_t second_of_day(std::int64_t unix_seconds, std::int64_t offset_seconds = 0) {
  return floor_mod(floor_mod(unix_seconds, 86400) + floor_mod(offset_seconds, 86400), 86400);
}
// The instant of local midnight of a date at a fixed offset.
inline std::int64_t midnight_instant(Date d, std::int64_t offset_seconds = 0) {
  return day_number(d) * 86400 - offset_seconds;
}

// Reads a clock "%H:%M" (hour 0..23 and minute 0..59 of one or two digits each,
// the whole text used) as minutes of the day; with `compact_fallback` a text
// that fails is read again as "%H%M". None when it does not read.
std::optional<std::int32_t> parse_hour_minute(std::string_view text, bool compact_fallback = false);

// Reads a decimal integer: an optional sign ("+" always, "-" when allow_minus),
// then one or more ASCII digits and nothing else; none on overflow of int64.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text, bool allow_minus = true);
// The same for an unsigned 64-bit value (an optional "+" sign only).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace cme
