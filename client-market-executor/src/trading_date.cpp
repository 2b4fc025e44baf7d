#include "trading_date.hpp"

#include <cstdio>

namespace cme {

namespace {

// Reads 1..max_width digits greedily at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int max_width, int& out) {
  int v = 0;
  int n = 0;
  while (pos < s.size() && n < max_width && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return false;
  out = v;
  return true;
}

}  // namespace

std::optional<Date> parse_date_pattern(std::string_view text, bool with_hyphens) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!read_digits(text, pos, 4, y)) return std::nullopt;
  if (with_hyphens) {
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
  }
  if (!read_digits(text, pos, 2, m)) return std::nullopt;
  if (with_hyphens) {
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
  }
  if (!read_digits(text, pos, 2, d)) return std::nullopt;
  if (pos != text.size()) return std::nullopt;
  Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
            std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<Date> parse_date_text(std::string_view text) { return parse_date_pattern(text, true); }

Result<Date> parse_yyyymmdd_date(std::int32_t value) {
  auto d = parse_date_pattern(std::to_string(value), false);
  if (!d) return fail("derived_trading_date_invalid");
  return *d;
}

std::int32_t date_to_yyyymmdd(Date d) {
  return static_cast<std::int32_t>(static_cast<int>(d.year()) * 10000 + static_cast<int>(static_cast<unsigned>(d.month())) * 100 +
                                   static_cast<int>(static_cast<unsigned>(d.day())));
}

std::string format_date_text(Date d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace cme
