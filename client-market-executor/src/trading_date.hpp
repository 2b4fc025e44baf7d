// Calendar dates as the engine's records carry them: "%Y-%m-%d" texts and
// eight-digit trading-date integers (year*10000 + month*100 + day).
//
// Reading follows the strftime-style patterns "%Y-%m-%d" and "%Y%m%d": the
// year takes one to four digits, month and day one or two digits each (each
// field takes as many digits as it can), the whole text must be used and must
// name a real proleptic Gregorian date. So "2025-9-1" reads as 2025-09-01 and
// the seven digits 2024105 read as 2024-10-05.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error.hpp"

namespace cme {

using Date = std::chrono::year_month_day;

// Reads `text` by "%Y-%m-%d" (with_hyphens) or "%Y%m%d"; none when it does
// not read or names no real date. No blanks, signs or other characters.
std::optional<Date> parse_date_pattern(std::string_view text, bool with_hyphens);
// "%Y-%m-%d" text to a date, or none.
std::optional<Date> parse_date_text(std::string_view text);
// A trading-date integer written in decimal and read by "%Y%m%d"; fails with
// "derived_trading_date_invalid" (negative values included).
Result<Date> parse_yyyymmdd_date(std::int32_t value);
// year*10000 + month*100 + day.
std::int32_t date_to_yyyymmdd(Date d);
// The date as "%Y-%m-%d" (year zero-padded to four digits).
std::string format_date_text(Date d);

}  // namespace cme
