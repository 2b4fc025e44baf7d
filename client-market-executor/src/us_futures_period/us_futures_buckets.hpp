// Bars of US futures series: minute bars inside caller-supplied trading windows,
// and day, week and month periods on the UTC calendar.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error.hpp"

namespace cme {

enum class UsFuturesKind { kMinute, kDay, kWeek, kMonth };

struct UsFuturesResolution {
  UsFuturesKind kind = UsFuturesKind::kMinute;
  std::uint32_t count = 1;
};

// Reads digits (none: 1) and a suffix: none 1..1440 minutes, "D" 1, "W" 1..4,
// "M" 1, 2, 3, 4, 6 or 12. Codes "resolution_invalid" (digits beyond 32 bits),
// "resolution_unsupported".
Result<UsFuturesResolution> parse_us_futures_resolution(std::string_view text);
// Per time, the N-minute bucket counted from the window holding it (else the
// last window starting before it, else the first window); windows non-empty.
std::vector<std::pair<std::int64_t, std::int64_t>> bucket_times_in_windows(
    const std::vector<std::int64_t>& times, const std::vector<std::pair<std::int64_t, std::int64_t>>& windows,
    std::uint32_t n);
// Per time, the 00:00 UTC start of its day, N-week or N-month period; refuses an
// unrepresentable date with "invalid_session_date".
Result<std::vector<std::int64_t>> us_futures_period_starts(const std::vector<std::int64_t>& times,
                                                           UsFuturesResolution resolution);

}  // namespace cme
