// Test helpers: dates and the instants of China wall-clock times, for tables of
// bars and sessions.
#pragma once

#include <cstdint>

#include "derive/calendar_date.hpp"
#include "trading_date.hpp"

namespace cme::testing {

// The date y-m-d, which must exist.
inline Date D(int y, unsigned m, unsigned d) { return *make_date(y, m, d); }

// The instant of `day` ("YYYY-MM-DD", a valid date) at hour:minute China time.
inline std::int64_t china_instant(const char* day, int hour, int minute) {
  return midnight_instant(*parse_date_text(day), kChinaOffsetSeconds) + (hour * 60 + minute) * 60;
}

}  // namespace cme::testing
