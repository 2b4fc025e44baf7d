#include "ashare_period/ashare_period.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "derive/text_trim.hpp"
#include "saturating_int.hpp"

namespace cme {

namespace {



// True when `to` lies no more than eight hours before now.
bool near_now(std::int64_t to, std::int64_t now) {
  return static_cast<__int128>(to) >= static_cast<__int128>(now) - 28800;
}

bool is_standard_multiplier(std::int64_t n) { return n == 1 || n == 5 || n == 15 || n == 30 || n == 60; }

std::optional<Date> beijing_date(std::int64_t t) { return date_of_instant(t, kChinaOffsetSeconds); }

std::int64_t beijing_second(std::int64_t t) { return second_of_day(t, kChinaOffsetSeconds); }

enum class FirstBoundary { kOneBarBack, kMorningOpen };

// Gives the still-open bar of the cut-off's bucket the bucket's end time, when
// exactly one bar can be it.
void restamp_live_bar(std::vector<std::int64_t*>& times, std::int32_t n, std::int64_t cutoff, FirstBoundary mode) {
  const auto e = ashare_minute_bar_end(cutoff, n);
  if (!e) return;
  const auto day = beijing_date(cutoff);
  if (!day) return;
  const auto ends = ashare_day_bar_ends(*day, n);
  const auto pos = std::find(ends.begin(), ends.end(), *e);
  if (pos == ends.end()) return;
  std::unordered_set<std::int64_t> present;
  for (auto* t : times) present.insert(*t);
  if (present.contains(*e)) return;
  std::int64_t boundary = 0;
  if (pos != ends.begin()) {
    boundary = *(pos - 1);
    if (!present.contains(boundary)) return;
  } else if (mode == FirstBoundary::kOneBarBack) {
    boundary = *e - static_cast<std::int64_t>(n) * 60;
  } else {
    const auto open = midnight_instant(*day, kChinaOffsetSeconds) + 570 * 60;
    boundary = date_in_range(*day) ? open : *e - static_cast<std::int64_t>(n) * 60;
  }
  const std::unordered_set<std::int64_t> grid(ends.begin(), ends.end());
  std::int64_t* candidate = nullptr;
  int count = 0;
  for (auto* t : times) {
    const auto d = beijing_date(*t);
    if (!d || *d != *day || *t == *e || *t <= boundary) continue;
    if (*t > cutoff || !grid.contains(*t)) {
      candidate = t;
      ++count;
    }
  }
  if (count == 1) *candidate = *e;
}

// The target's minute count when the text is "+"? digits; none otherwise.
std::optional<std::optional<std::uint64_t>> minute_text(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return parse_decimal_u64(s);  // none inside: too large
}

void merge_into(AsharePeriodBar& into, const AsharePeriodBar& later) {
  into.t = later.t;
  into.close = later.close;
  auto pick = [](std::optional<double>& a, const std::optional<double>& b, bool greatest) {
    if (!b) return;
    if (!a) {
      a = b;
    } else {
      a = greatest ? std::max(*a, *b) : std::min(*a, *b);
    }
  };
  pick(into.high, later.high, true);
  pick(into.low, later.low, false);
  auto sum = [](std::optional<double>& a, const std::optional<double>& b) {
    if (!b) return;
    a = a ? *a + *b : *b;
  };
  sum(into.volume, later.volume);
  sum(into.amount, later.amount);
}

bool ashare_bar_valid(const AsharePeriodBar& b) {
  if (b.t <= 0) return false;
  for (const auto* v : {&b.open, &b.high, &b.low, &b.close, &b.volume, &b.amount}) {
    if (*v && !std::isfinite(**v)) return false;
  }
  if (b.open && b.high && b.low && b.close) {
    if (*b.high < std::max({*b.open, *b.close, *b.low})) return false;
    if (*b.low > std::min({*b.open, *b.close, *b.high})) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> ashare_session_minute_time(Date d, std::int32_t s) {
  if (!date_in_range(d)) return std::nullopt;
  const std::int64_t minute = s <= 120 ? 570 + s : 660 + s;
  return midnight_instant(d, kChinaOffsetSeconds) + minute * 60;
}

std::vector<std::int64_t> ashare_day_bar_ends(Date d, std::int32_t n) {
  std::vector<std::int64_t> out;
  if (n < 1) return out;
  for (std::int32_t k = n; k < 240; k += n) {
    if (auto t = ashare_session_minute_time(d, k)) out.push_back(*t);
  }
  if (auto t = ashare_session_minute_time(d, 240)) out.push_back(*t);
  return out;
}

bool is_ashare_symbol(std::string_view symbol) {
  std::string s(trim_unicode_space(symbol));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto sep = s.rfind(':');
  if (sep == std::string::npos) sep = s.rfind('.');
  if (sep == std::string::npos) return true;
  static constexpr std::array<std::string_view, 19> kPrefixes = {
      "SH",        "SZ",        "BJ",         "SSE",        "BSE",         "SHSE",        "SZSE",
      "XSHG",      "XSHE",      "XBSE",       "FUND:XSHG",  "FUND:XSHE",   "FUND:XBSE",   "INDEX:XSHG",
      "INDEX:XSHE", "INDEX:XBSE", "EQUITY:XSHG", "EQUITY:XSHE", "EQUITY:XBSE"};
  const std::string_view prefix(s.data(), sep);
  return std::find(kPrefixes.begin(), kPrefixes.end(), prefix) != kPrefixes.end();
}

std::optional<std::int64_t> ashare_minute_bar_end(std::int64_t t, std::int32_t n) {
  const auto day = beijing_date(t);
  if (!day || n < 1) return std::nullopt;
  const std::int32_t m = static_cast<std::int32_t>(beijing_second(t) / 60);
  std::int32_t s = 0;
  if (m < 570) return std::nullopt;
  if (m < 690) {
    s = m - 569;
  } else if (m < 780) {
    s = 120;
  } else if (m < 900) {
    s = m - 659;
  } else {
    s = 240;
  }
  const std::int32_t e = std::min((s + n - 1) / n * n, 240);
  return ashare_session_minute_time(*day, e);
}

Result<AshareCalendarPeriod> parse_ashare_resolution(std::string_view text) {
  if (text == "W") return AshareCalendarPeriod{'W', 1};
  if (text == "M") return AshareCalendarPeriod{'M', 1};
  if (text.size() < 2) return fail("ashare_period_resolution_invalid");
  const char unit = text.back();
  const auto count = parse_decimal_i64(text.substr(0, text.size() - 1));
  if (!count) return fail("ashare_period_resolution_invalid");
  const bool ok = (unit == 'W' && *count >= 1 && *count <= 52) || (unit == 'M' && *count >= 1 && *count <= 120) ||
                  (unit == 'D' && *count >= 2 && *count <= 365);
  if (!ok) return fail("ashare_period_resolution_invalid");
  return AshareCalendarPeriod{unit, *count};
}

std::optional<std::pair<std::string, std::int64_t>> resolve_ashare_index_calendar_base(std::string_view text) {
  const auto p = parse_ashare_resolution(text);
  if (!p || p->unit == 'D') return std::nullopt;
  return std::pair{std::string(p->unit == 'W' ? "1W" : "1M"), p->count};
}

void compute_ashare_bar_times(std::vector<std::int64_t>& times, std::string_view symbol, std::int64_t n,
                              std::int64_t to, std::int64_t observed_now) {
  if (times.empty() || n < 1 || n > 240) return;
  if (!(to <= 0 || (observed_now >= 1 && near_now(to, observed_now)))) return;
  std::int64_t cutoff = to > 0 ? to - 1 : observed_now;
  if (is_ashare_symbol(symbol) && is_standard_multiplier(n)) {
    const auto today = beijing_date(observed_now);
    const std::int64_t clock = beijing_second(observed_now);
    if (today && date_in_range(*today)) {
      const std::int64_t midnight = midnight_instant(*today, kChinaOffsetSeconds);
      const std::int64_t t1300 = midnight + 13 * 3600;
      const std::int64_t t1130 = midnight + 11 * 3600 + 30 * 60;
      if (clock >= 13 * 3600) {
        const bool increasing = std::adjacent_find(times.begin(), times.end(), [](auto a, auto b) {
                                  return b <= a;
                                }) == times.end();
        const bool has_1130 = std::find(times.begin(), times.end(), t1130) != times.end();
        if (increasing && !has_1130) {
          const auto it = std::find(times.begin(), times.end(), t1300);
          const auto i = static_cast<std::size_t>(it - times.begin());
          if (it != times.end() && i > 0 && i + 1 < times.size() && times[i - 1] == t1130 - n * 60 &&
              times[i + 1] == t1300 + n * 60) {
            times[i] = t1130;
          }
        }
      } else if (clock >= 570 * 60 && observed_now < cutoff && times.back() == t1300 &&
                 std::none_of(times.begin(), times.end(), [&](auto t) { return t > t1300; })) {
        cutoff = observed_now;
      }
    }
  }
  std::vector<std::int64_t*> refs;
  refs.reserve(times.size());
  for (auto& t : times) refs.push_back(&t);
  restamp_live_bar(refs, static_cast<std::int32_t>(n), cutoff, FirstBoundary::kOneBarBack);
}

Result<AsharePeriodPlan> plan_ashare_period(std::string_view resolution, std::int64_t from, std::int64_t countback) {
  if (countback < 1) return fail("ashare_period_countback_invalid");
  AsharePeriodPlan plan;
  plan.target_resolution = std::string(resolution);
  if (auto n = parse_decimal_i64(resolution)) {
    if (*n < 1 || *n > 240) return fail("ashare_period_resolution_invalid");
    std::int64_t b = 1;
    for (std::int64_t c : {60, 30, 15, 5, 1}) {
      if (*n % c == 0) {
        b = c;
        break;
      }
    }
    plan.required_base_countback = std::max<std::int64_t>(saturating_add(saturating_mul(countback, *n / b), 120), 300);
    plan.base_countback = std::min<std::int64_t>(plan.required_base_countback, 9600);
    plan.base_resolution = std::to_string(b);
    plan.base_from = from >= 1 ? from - *n * 60 : from;
    return plan;
  }
  auto period = parse_ashare_resolution(resolution);
  if (!period) return std::unexpected(period.error());
  const std::int64_t cb = countback, n = period->count;
  std::int64_t required = 0;
  if (resolution == "W" || resolution == "1W") {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(cb, 7), 120), 800);
  } else if (resolution == "M" || resolution == "1M") {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(cb, 31), 260), 1200);
  } else if (resolution == "3M") {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(cb, 93), 260), 1600);
  } else if (resolution == "12M") {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(cb, 366), 260), 2400);
  } else if (period->unit == 'D') {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(cb, n), 120), 800);
  } else if (period->unit == 'W') {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(saturating_mul(cb, n), 7), 120), 800);
  } else {
    required = std::max<std::int64_t>(saturating_add(saturating_mul(saturating_mul(cb, n), 31), 260), 1200);
  }
  plan.base_resolution = "1D";
  plan.required_base_countback = required;
  plan.base_countback = std::min<std::int64_t>(required, 9600);
  plan.base_from = from;
  return plan;
}

Result<std::vector<AsharePeriodBar>> aggregate_ashare_periods(std::string_view resolution,
                                                              std::string_view base_resolution, std::int64_t to,
                                                              std::int64_t observed_now,
                                                              std::vector<AsharePeriodBar> bars) {
  for (const auto& b : bars) {
    if (!ashare_bar_valid(b)) return fail("ashare_period_rows_invalid");
  }
  auto by_t = [](const AsharePeriodBar& a, const AsharePeriodBar& b) { return a.t < b.t; };
  if (!std::is_sorted(bars.begin(), bars.end(), by_t)) std::stable_sort(bars.begin(), bars.end(), by_t);
  bars.erase(std::unique(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.t == b.t; }),
             bars.end());

  std::vector<AsharePeriodBar> out;
  if (const auto target = minute_text(resolution)) {
    const auto base = minute_text(base_resolution);
    if (!base || !*target || !*base) return fail("ashare_period_base_invalid");
    const std::uint64_t n = **target, b = **base;
    if (n < 1 || n > 240 || b == 0 || n % b != 0) return fail("ashare_period_base_invalid");
    const std::uint64_t k = n / b;
    // Beijing day numbers; a bar outside the supported dates has none.
    const std::int64_t lo = day_number(*make_date(kMinYear, 1, 1)), hi = day_number(*make_date(kMaxYear, 12, 31));
    std::int64_t day = 0;
    bool have_day = false;
    std::uint64_t counter = 0;
    out.reserve(bars.size() / k + 1);
    for (const auto& bar : bars) {
      if (bar.t > std::numeric_limits<std::int64_t>::max() - kChinaOffsetSeconds) {
        return fail("ashare_period_timestamp_invalid");
      }
      const std::int64_t d = floor_div(bar.t + kChinaOffsetSeconds, 86400);
      if (d < lo || d > hi) return fail("ashare_period_timestamp_invalid");
      if (!have_day || d != day) {
        day = d;
        have_day = true;
        counter = 0;
      }
      if (counter % k == 0) {
        out.push_back(bar);
      } else {
        merge_into(out.back(), bar);
      }
      ++counter;
    }
    std::optional<std::int64_t> cutoff;
    if (to >= 1) {
      if (observed_now >= 1 && near_now(to, observed_now)) cutoff = std::min(observed_now, to);
    } else {
      cutoff = observed_now;
    }
    if (cutoff) {
      std::vector<std::int64_t> times;
      times.reserve(out.size());
      for (const auto& bar : out) times.push_back(bar.t);
      std::vector<std::int64_t*> refs;
      for (auto& t : times) refs.push_back(&t);
      restamp_live_bar(refs, static_cast<std::int32_t>(n), *cutoff, FirstBoundary::kMorningOpen);
      for (std::size_t i = 0; i < out.size(); ++i) out[i].t = times[i];
    }
    return out;
  }
  auto period = parse_ashare_resolution(resolution);
  if (!period) return std::unexpected(period.error());
  const bool base_ok = base_resolution == "1D" || (period->unit == 'W' && base_resolution == "1W") ||
                       (period->unit == 'M' && base_resolution == "1M");
  if (!base_ok) return fail("ashare_period_base_invalid");
  std::map<std::int64_t, AsharePeriodBar> groups;
  for (const auto& bar : bars) {
    const auto d = date_of_instant(bar.t);
    if (!d) return fail("ashare_period_timestamp_invalid");
    std::int64_t key = 0;
    if (period->unit == 'D') {
      key = day_number(*d) / period->count;
    } else if (period->unit == 'W') {
      const IsoWeek w = iso_week(*d);
      key = (w.year * 100 + w.week) / period->count;
    } else {
      const CivilDate c = civil_from_days(day_number(*d));
      key = (c.year * 12 + c.month - 1) / period->count;
    }
    auto [it, inserted] = groups.try_emplace(key, bar);
    if (!inserted) merge_into(it->second, bar);
  }
  out.reserve(groups.size());
  for (auto& [key, bar] : groups) out.push_back(std::move(bar));
  return out;
}

Result<std::int64_t> compute_ashare_live_upper_bound(std::string_view resolution, std::int64_t to,
                                                     std::int64_t observed_now) {
  const auto n = parse_decimal_i64(resolution);
  if (!n || *n < 1 || *n > 240) return fail("ashare_period_resolution_invalid");
  if (to > 0 && observed_now > 0 && near_now(to, observed_now)) {
    const auto e = ashare_minute_bar_end(to, static_cast<std::int32_t>(*n));
    if (e && *e > to) return *e;
  }
  return to;
}

}  // namespace cme
