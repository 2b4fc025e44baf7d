#include "overseas_period/overseas_grid.hpp"

#include <algorithm>
#include <limits>

#include "derive/calendar_date.hpp"
#include "json_reader.hpp"
#include "overseas_period/zone_clock.hpp"

namespace cme {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t clamp128(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// [start, start + P) with start = origin + floor((t - origin) / P) * P, saturating.
TimePair aligned(std::int64_t t, std::int64_t origin, std::int64_t period) {
  const __int128 off = static_cast<__int128>(t) - origin;
  __int128 q = off / period;
  if (off % period != 0 && off < 0) --q;
  const __int128 start = origin + q * period;
  return {clamp128(start), clamp128(start + period)};
}

}  // namespace

Result<std::map<std::int64_t, std::int64_t>> build_us_equity_calendar(const std::vector<UsCalendarDayText>& days) {
  if (days.empty()) return fail("regular_session_calendar_unavailable");
  const auto zone = ZoneClock::locate("America/New_York");
  if (!zone) return fail("regular_session_calendar_invalid");
  std::map<std::int64_t, std::int64_t> out;
  for (const auto& day : days) {
    if (!day.object || !day.date || !day.open || !day.close) return fail("regular_session_calendar_invalid");
    const auto date = parse_date_text(*day.date);
    const auto open = parse_hour_minute(*day.open, true);
    const auto close = parse_hour_minute(*day.close, true);
    if (!date || !open || !close) return fail("regular_session_calendar_invalid");
    const auto o = zone->unique_instant(day_number(*date) * 86400 + *open * 60);
    const auto c = zone->unique_instant(day_number(*date) * 86400 + *close * 60);
    if (!o || !c || *o >= *c) return fail("regular_session_calendar_invalid");
    out[*o] = *c;
  }
  return out;
}

Result<std::map<std::int64_t, std::int64_t>> build_us_equity_calendar_value(JsonRef calendar) {
  const auto days = calendar.find("days");
  if (!days || !days->is_array() || days->size() == 0) return fail("regular_session_calendar_unavailable");
  std::vector<UsCalendarDayText> texts;
  texts.reserve(days->size());
  for (JsonRef e : days->elements()) {
    UsCalendarDayText t;
    t.object = e.is_object();
    auto text = [&](std::string_view name) -> std::optional<std::string> {
      const auto m = e.find(name);
      if (!m || !m->is_string()) return std::nullopt;
      return std::string(m->string_value());
    };
    if (t.object) {
      t.date = text("date");
      t.open = text("open");
      t.close = text("close");
    }
    texts.push_back(std::move(t));
  }
  return build_us_equity_calendar(texts);
}

Result<std::int64_t> parse_overseas_resolution(std::string_view text) {
  if (text == "D" || text == "1D") return 86400;
  const auto n = parse_decimal_i64(text);
  if (n && ((*n >= 1 && *n <= 59) || *n == 60 || *n == 120 || *n == 180 || *n == 240)) return *n * 60;
  return fail("resolution_not_supported");
}

std::vector<std::optional<TimePair>> bucket_times_in_sessions(const std::vector<std::int64_t>& times,
                                                              const std::vector<TimePair>& sessions,
                                                              std::int64_t period) {
  std::vector<std::optional<TimePair>> out;
  out.reserve(times.size());
  for (const std::int64_t t : times) {
    auto it = std::upper_bound(sessions.begin(), sessions.end(), t,
                               [](std::int64_t v, const TimePair& s) { return v < s.first; });
    if (it == sessions.begin()) {
      out.emplace_back();
      continue;
    }
    const TimePair& s = *(it - 1);
    if (t >= s.second) {
      out.emplace_back();
      continue;
    }
    const TimePair bar = aligned(t, s.first, period);
    out.emplace_back(TimePair{bar.first, std::min(s.second, bar.second)});
  }
  return out;
}

std::vector<TimePair> bucket_times_fixed_period(const std::vector<std::int64_t>& times, std::int64_t period) {
  std::vector<TimePair> out;
  out.reserve(times.size());
  for (const std::int64_t t : times) out.push_back(aligned(t, 0, period));
  return out;
}

Result<TimePair> fx_period_bounds(std::int64_t t, std::string_view resolution) {
  const auto date = date_of_instant(t);
  if (!date) return fail("fx_timestamp_invalid");
  const CivilDate c = civil_from_days(day_number(*date));
  auto month_start = [](std::int64_t months) {
    return days_from_civil(floor_div(months, 12), static_cast<unsigned>(floor_mod(months, 12) + 1), 1) * 86400;
  };
  const std::int64_t months = c.year * 12 + (c.month - 1);
  if (resolution == "D" || resolution == "1D") return TimePair{day_number(*date) * 86400, day_number(*date) * 86400 + 86400};
  if (resolution == "W" || resolution == "1W") {
    const std::int64_t monday = (day_number(*date) - iso_weekday(*date)) * 86400;
    return TimePair{monday, monday + 604800};
  }
  if (resolution == "M" || resolution == "1M") return TimePair{month_start(months), month_start(months + 1)};
  if (resolution == "3M") {
    const std::int64_t q = months - floor_mod(months, 3);
    return TimePair{month_start(q), month_start(q + 3)};
  }
  if (resolution == "12M") return TimePair{month_start(c.year * 12), month_start(c.year * 12 + 12)};
  const auto n = parse_decimal_i64(resolution);
  if (n && *n >= 1 && *n <= 1440) return aligned(t, 0, *n * 60);
  return fail("resolution_not_supported");
}

}  // namespace cme
