// Time stamps of log records.
#pragma once

#include <chrono>
#include <string>

namespace orv {

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fractional digits,
// as few as the nanoseconds need ("2026-12-16T08:30:00+00:00",
// "2026-12-16T08:30:00.120+00:00").
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace orv
