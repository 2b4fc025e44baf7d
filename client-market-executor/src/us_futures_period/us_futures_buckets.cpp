#include "us_futures_period/us_futures_buckets.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>

#include "derive/calendar_date.hpp"
#include "derive/text_trim.hpp"

namespace cme {

Result<UsFuturesResolution> parse_us_futures_resolution(std::string_view text) {
  const std::string_view s = trim_unicode_space(text);
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  std::uint64_t count = 1;
  if (digits > 0) {
    const auto v = parse_decimal_u64(s.substr(0, digits));
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return fail("resolution_invalid");
    count = *v;
  }
  const std::string_view suffix = s.substr(digits);
  const auto c = static_cast<std::uint32_t>(count);
  if (suffix.empty() && count >= 1 && count <= 1440) return UsFuturesResolution{UsFuturesKind::kMinute, c};
  if (suffix == "D" && count == 1) return UsFuturesResolution{UsFuturesKind::kDay, c};
  if (suffix == "W" && count >= 1 && count <= 4) return UsFuturesResolution{UsFuturesKind::kWeek, c};
  if (suffix == "M" && (count == 1 || count == 2 || count == 3 || count == 4 || count == 6 || count == 12)) {
    return UsFuturesResolution{UsFuturesKind::kMonth, c};
  }
  return fail("resolution_unsupported");
}

std::vector<std::pair<std::int64_t, std::int64_t>> bucket_times_in_windows(
    const std::vector<std::int64_t>& times, const std::vector<std::pair<std::int64_t, std::int64_t>>& windows,
    std::uint32_t n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (windows.empty()) return out;
  out.resize(times.size());
  const __int128 p = static_cast<__int128>(n == 0 ? 1 : n) * 60;
  auto clamp = [](__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  };
  // One walk over the times in ascending order and the windows by start. The
  // windows started so far give the last one in the given order (the largest
  // index) and, in a min-heap of indices, the first one in the given order
  // still holding the time: a window that ended is past for every later time.
  std::vector<std::size_t> by_time(times.size());
  std::iota(by_time.begin(), by_time.end(), std::size_t{0});
  std::ranges::stable_sort(by_time, {}, [&](std::size_t i) { return times[i]; });
  std::vector<std::size_t> by_start(windows.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::ranges::stable_sort(by_start, {}, [&](std::size_t i) { return windows[i].first; });
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> open;
  std::optional<std::size_t> last_started;
  std::size_t next = 0;
  for (const std::size_t i : by_time) {
    const std::int64_t t = times[i];
    for (; next < by_start.size() && windows[by_start[next]].first <= t; ++next) {
      open.push(by_start[next]);
      last_started = std::max(last_started.value_or(0), by_start[next]);
    }
    while (!open.empty() && windows[open.top()].second <= t) open.pop();
    const bool inside = !open.empty();
    const auto& w = windows[inside ? open.top() : last_started.value_or(0)];
    const __int128 off = static_cast<__int128>(t) - w.first;
    __int128 q = off / p;
    if (off % p != 0 && off < 0) --q;
    const __int128 start = w.first + q * p;
    __int128 end = start + p;
    if (inside && w.second < end) end = w.second;
    out[i] = {clamp(start), clamp(end)};
  }
  return out;
}

Result<std::vector<std::int64_t>> us_futures_period_starts(const std::vector<std::int64_t>& times,
                                                           UsFuturesResolution resolution) {
  std::vector<std::int64_t> out;
  out.reserve(times.size());
  const std::int64_t n = resolution.count == 0 ? 1 : resolution.count;
  for (const std::int64_t t : times) {
    const auto d = date_of_instant(t);
    if (!d) return fail("invalid_session_date");
    std::int64_t start_day = day_number(*d);
    if (resolution.kind == UsFuturesKind::kWeek) {
      const std::int64_t monday = day_number(*d) - iso_weekday(*d);
      const std::int64_t w = floor_div(monday - 4, 7);  // weeks from Monday 1970-01-05
      start_day = 4 + n * floor_div(w, n) * 7;
    } else if (resolution.kind == UsFuturesKind::kMonth) {
      const CivilDate c = civil_from_days(day_number(*d));
      const std::int64_t m0 = n * floor_div(c.year * 12 + (c.month - 1), n);
      start_day = days_from_civil(floor_div(m0, 12), static_cast<unsigned>(floor_mod(m0, 12) + 1), 1);
    }
    out.push_back(start_day * 86400);
  }
  return out;
}

}  // namespace cme
