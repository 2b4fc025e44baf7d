#include "derive/calendar_date.hpp"

#include <limits>

namespace cme {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

namespace {

const std::int64_t kFirstDay = days_from_civil(kMinYear, 1, 1);
const std::int64_t kLastDay = days_from_civil(kMaxYear, 12, 31);

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool civil_valid(std::int64_t y, unsigned m, unsigned d) {
  if (y < kMinYear || y > kMaxYear || m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned last = (m == 2 && leap(y)) ? 29 : kDays[m - 1];
  return d <= last;
}

std::optional<Date> make_date(std::int64_t y, unsigned m, unsigned d) {
  if (!civil_valid(y, m, d)) return std::nullopt;
  return Date{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
}

std::optional<Date> date_from_day_number(std::int64_t days) {
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  return date_at(days);
}

bool date_in_range(Date d) {
  if (!d.ok()) return false;
  const std::int64_t n = day_number(d);
  return n >= kFirstDay && n <= kLastDay;
}

std::optional<Date> add_days(Date d, std::int64_t n) { return date_from_day_number(day_number(d) + n); }

unsigned iso_weekday(Date d) {
  // 1970-01-01 was a Thursday (3 counting Monday as 0).
  return static_cast<unsigned>(floor_mod(day_number(d) + 3, 7));
}

unsigned day_of_year_index(Date d) {
  return static_cast<unsigned>(day_number(d) - days_from_civil(static_cast<int>(d.year()), 1, 1));
}

IsoWeek iso_week(Date d) {
  // The ISO year is the year of the Thursday of the date's week.
  const std::int64_t thursday = day_number(d) - iso_weekday(d) + 3;
  const std::int64_t y = civil_from_days(thursday).year;
  const std::int64_t first = days_from_civil(y, 1, 1);
  return IsoWeek{y, static_cast<unsigned>((thursday - first) / 7 + 1)};
}

std::optional<Date> date_of_instant(std::int64_t t, std::int64_t offset) {
  if (offset > 0 && t > std::numeric_limits<std::int64_t>::max() - offset) return std::nullopt;
  if (offset < 0 && t < std::numeric_limits<std::int64_t>::min() - offset) return std::nullopt;
  return date_from_day_number(floor_div(t + offset, 86400));
}

std::optional<std::int32_t> parse_hour_minute(std::string_view s, bool compact_fallback) {
  auto digits = [&](std::size_t& pos, std::int32_t& out) {
    std::size_t n = 0;
    out = 0;
    while (pos < s.size() && n < 2 && s[pos] >= '0' && s[pos] <= '9') {
      out = out * 10 + (s[pos++] - '0');
      ++n;
    }
    return n > 0;
  };
  auto attempt = [&](bool colon) -> std::optional<std::int32_t> {
    std::size_t pos = 0;
    std::int32_t h = 0, m = 0;
    if (!digits(pos, h)) return std::nullopt;
    if (colon) {
      if (pos >= s.size() || s[pos] != ':') return std::nullopt;
      ++pos;
    }
    if (!digits(pos, m) || pos != s.size() || h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
  };
  if (auto v = attempt(true)) return v;
  if (compact_fallback) return attempt(false);
  return std::nullopt;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view s, bool allow_minus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate negatively so that the least value reads.
  std::int64_t v = 0;
  for (char c : s) {
    const int digit = c - '0';
    if (v < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!neg) {
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace cme
