#include "derive/derived_resolution.hpp"

namespace cme {

namespace {

// A number of the resolution grammar: digits with one optional leading "+".
std::optional<std::uint64_t> grammar_number(std::string_view s) { return parse_decimal_u64(s); }

}  // namespace

Result<DerivedResolution> parse_chart_resolution(std::string_view text) {
  if (auto n = grammar_number(text)) {
    if (*n >= 1 && *n <= 240) {
      return DerivedResolution{std::string(kKindMinute), static_cast<std::uint16_t>(*n), *n % 5 == 0 ? "5" : "1"};
    }
    return fail("derived_edge_not_allowed");
  }
  if (text.empty()) return fail("derived_edge_not_allowed");
  const char suffix = text.back();
  const auto n = grammar_number(text.substr(0, text.size() - 1));
  if (!n) return fail("derived_edge_not_allowed");
  std::string_view kind;
  std::uint64_t lo = 1, hi = 0;
  switch (suffix) {
    case 'D': kind = kKindDay; lo = 2; hi = 365; break;
    case 'W': kind = kKindWeek; hi = 52; break;
    case 'M': kind = kKindMonth; hi = 120; break;
    default: return fail("derived_edge_not_allowed");
  }
  if (*n < lo || *n > hi) return fail("derived_edge_not_allowed");
  return DerivedResolution{std::string(kind), static_cast<std::uint16_t>(*n), "1D"};
}

Result<std::pair<Date, Date>> derived_period_bounds(std::string_view kind, std::uint32_t multiplier, Date date) {
  const std::int64_t m = multiplier == 0 ? 1 : multiplier;
  const std::int64_t n = day_number(date);
  if (kind == kKindDay || kind == kKindWeek) {
    std::int64_t first = 0, last = 0;
    if (kind == kKindDay) {
      first = m * floor_div(n, m);
      last = first + m - 1;
    } else {
      const std::int64_t epoch_monday = 4;  // 1970-01-05
      const std::int64_t w = floor_div(n - iso_weekday(date) - epoch_monday, 7);
      first = epoch_monday + 7 * m * floor_div(w, m);
      last = first + 7 * m - 1;
    }
    const auto f = date_from_day_number(first), l = date_from_day_number(last);
    if (!f || !l) return fail("derived_month_invalid");
    return std::pair{*f, *l};
  }
  const CivilDate c = civil_from_days(n);
  const std::int64_t months = c.year * 12 + (c.month - 1);
  const std::int64_t m0 = m * floor_div(months, m);
  const std::int64_t m1 = m0 + m;
  const auto first = make_date(floor_div(m0, 12), static_cast<unsigned>(floor_mod(m0, 12) + 1), 1);
  const auto after = make_date(floor_div(m1, 12), static_cast<unsigned>(floor_mod(m1, 12) + 1), 1);
  if (!first || !after) return fail("derived_month_invalid");
  return std::pair{*first, date_at(day_number(*after) - 1)};
}

Result<std::int32_t> derived_period_start_date(std::string_view resolution, std::int32_t trading_date) {
  auto parsed = parse_chart_resolution(resolution);
  if (!parsed) return std::unexpected(parsed.error());
  auto date = parse_yyyymmdd_date(trading_date);
  if (!date) return std::unexpected(date.error());
  auto bounds = derived_period_bounds(parsed->kind, parsed->multiplier, *date);
  if (!bounds) return std::unexpected(bounds.error());
  return date_to_yyyymmdd(bounds->first);
}

}  // namespace cme
