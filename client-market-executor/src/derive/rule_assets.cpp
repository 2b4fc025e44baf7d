#include "derive/rule_assets.hpp"

#include <algorithm>
#include <limits>

namespace cme {

std::optional<int> match_rule_segment_field(std::string_view name) {
  if (name == "start") return 0;
  if (name == "end") return 1;
  if (name == "wall_day") return 2;
  if (name == "end_wall_day") return 3;
  if (name == "owner") return 4;
  return std::nullopt;
}

Result<Date> parse_iso_trading_date(std::string_view text, std::string_view code) {
  if (auto d = parse_date_text(text)) return *d;
  return fail(std::string(code));
}

Result<Date> parse_rule_range_date(std::string_view text) {
  return parse_iso_trading_date(text, "derived_rule_range_invalid");
}

Result<std::int32_t> parse_rule_clock(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return fail("derived_rule_clock_invalid");
  }
  const auto hour = parse_decimal_i64(text.substr(0, colon));
  const auto minute = parse_decimal_i64(text.substr(colon + 1));
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (!hour || !minute || *hour < lo || *hour > hi || *minute < lo || *minute > hi) {
    return fail("derived_rule_clock_invalid");
  }
  if (*hour < 0 || *hour > 24 || *minute < 0 || *minute > 59 || (*hour == 24 && *minute != 0)) {
    return fail("derived_rule_clock_invalid");
  }
  return static_cast<std::int32_t>(*hour * 60 + *minute);
}

std::string contract_root_letters(std::string_view code) {
  std::size_t n = 0;
  while (n < code.size() && ((code[n] >= 'A' && code[n] <= 'Z') || (code[n] >= 'a' && code[n] <= 'z'))) ++n;
  return std::string(code.substr(0, n));
}

std::vector<RuleAssignment> assignments_for_instrument(const std::vector<RuleAssignment>& assignments,
                                                       std::string_view rule_key) {
  std::vector<RuleAssignment> out;
  for (const auto& a : assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), rule_key) != a.instruments.end()) out.push_back(a);
  }
  return out;
}

std::optional<bool> effective_on(std::string_view from, const std::optional<std::string>& through, Date day) {
  const auto f = parse_date_text(from);
  if (!f) return std::nullopt;
  if (through) {
    const auto t = parse_date_text(*through);
    if (!t) return std::nullopt;
    if (day > *t) return false;
  }
  return *f <= day;
}

std::optional<DateSet> parse_date_set(const std::vector<std::string>& texts) {
  DateSet out;
  for (const auto& t : texts) {
    const auto d = parse_date_text(t);
    if (!d) return std::nullopt;
    out.insert(*d);
  }
  return out;
}

std::vector<std::string> suspension_date_texts(const CalendarAsset& calendar) {
  std::vector<std::string> out;
  out.reserve(calendar.night_session_suspended_dates.size());
  for (const auto& s : calendar.night_session_suspended_dates) out.push_back(s.date);
  return out;
}

bool is_open_day(Date day, const DateSet& closed) { return !is_weekend(day) && !closed.contains(day); }

bool night_session_suspended(const DateSet& suspended, Date day) { return suspended.contains(day); }

Result<Date> previous_open_trading_day(const CalendarAsset& calendar, Date day) {
  const auto from = parse_date_text(calendar.valid_from);
  if (!from) return fail("derived_calendar_range_invalid");
  Date x = day;
  for (;;) {
    const auto prev = add_days(x, -1);
    if (!prev) return fail("derived_calendar_previous_day_invalid");
    x = *prev;
    if (x < *from) return fail("derived_calendar_previous_open_missing");
    if (!is_weekend(x)) {
      const std::string text = format_date_text(x);
      if (std::find(calendar.closed_dates.begin(), calendar.closed_dates.end(), text) == calendar.closed_dates.end()) {
        return x;
      }
    }
  }
}

Result<Date> next_open_day(const CalendarAsset& calendar, Date day) {
  const auto through = parse_date_text(calendar.valid_through);
  if (!through) return fail("derived_calendar_range_invalid");
  const auto closed = parse_date_set(calendar.closed_dates);
  if (!closed) return fail("derived_calendar_closed_date_invalid");
  for (std::int64_t n = day_number(day) + 1; n <= day_number(*through); ++n) {
    const Date x = date_at(n);
    if (is_open_day(x, *closed)) return x;
  }
  return fail("derived_calendar_next_open_missing");
}

}  // namespace cme

namespace cme {

std::vector<const RuleAssignment*> select_rule_assignments_for_day(const std::vector<RuleAssignment>& assignments,
                                                                  std::string_view rule_key, Date day) {
  std::vector<const RuleAssignment*> out;
  for (const auto& a : assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), rule_key) == a.instruments.end()) continue;
    if (effective_on(a.effective_from, a.effective_through, day).value_or(false)) out.push_back(&a);
  }
  return out;
}

}  // namespace cme
