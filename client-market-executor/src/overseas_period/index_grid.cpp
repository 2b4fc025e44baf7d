#include "overseas_period/index_grid.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <span>

#include "overseas_period/zone_clock.hpp"

namespace cme {

namespace {

struct Window {
  std::int32_t start, end;  // minutes after local midnight
};

constexpr std::string_view kHkPrefix = "index:XHKG:";

bool is_hk(std::string_view instrument) { return instrument.size() > 10 && instrument.starts_with(kHkPrefix); }

std::span<const Window> windows_of(std::string_view instrument, bool early) {
  static constexpr Window kHk[] = {{570, 720}, {780, 960}, {960, 970}};
  static constexpr Window kHkEarly[] = {{570, 720}, {720, 730}};
  static constexpr Window kVix[] = {{195, 565}, {570, 975}};
  static constexpr Window kVixEarly[] = {{195, 565}, {570, 795}};
  static constexpr Window kUs[] = {{570, 960}};
  static constexpr Window kUsEarly[] = {{570, 780}};
  if (is_hk(instrument)) return early ? std::span<const Window>(kHkEarly) : std::span<const Window>(kHk);
  if (instrument == "index:CBOE:VIX") return early ? std::span<const Window>(kVixEarly) : std::span<const Window>(kVix);
  return early ? std::span<const Window>(kUsEarly) : std::span<const Window>(kUs);
}

Result<ZoneClock> zone_of(std::string_view instrument) {
  auto z = ZoneClock::locate(is_hk(instrument) ? "Asia/Hong_Kong" : "America/New_York");
  if (!z) return fail("index_source_time");
  return *z;
}

Result<std::int64_t> local_midnight(const ZoneClock& zone, Date d) {
  if (!date_in_range(d)) return fail("index_source_time");
  const auto t = zone.unique_instant(day_number(d) * 86400);
  if (!t) return fail("index_source_time");
  return *t;
}

Result<Date> local_date_of(const ZoneClock& zone, std::int64_t t) {
  if (!date_of_instant(t)) return fail("index_source_time");
  const auto d = date_of_instant(zone.local_seconds(t));
  if (!d) return fail("index_source_time");
  return *d;
}

}  // namespace

Result<Date> index_period_start_date(Date d, std::string_view resolution) {
  if (resolution.size() < 2) return fail("index_resolution_invalid");
  const char unit = resolution.back();
  std::string_view digits = resolution.substr(0, resolution.size() - 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const auto n = digits.empty() || digits[0] == '+' ? std::nullopt : parse_decimal_u64(digits);
  if (!n || *n < 1 || *n > std::numeric_limits<std::uint32_t>::max()) return fail("index_resolution_invalid");
  const auto count = static_cast<std::int64_t>(*n);
  const CivilDate c = civil_from_days(day_number(d));
  if (unit == 'D' && count <= 365) {
    const std::int64_t jan1 = days_from_civil(c.year, 1, 1);
    return date_at(jan1 + count * ((day_number(d) - jan1) / count));
  }
  if (unit == 'W' && count <= 52) {
    const Date jan1 = date_at(days_from_civil(c.year, 1, 1));
    const std::int64_t m0 = day_number(jan1) - iso_weekday(jan1);
    const std::int64_t r = day_number(d) - iso_weekday(d);
    return date_at(m0 + 7 * count * floor_div(r - m0, 7 * count));
  }
  if (unit == 'M' && count <= 120) {
    const std::int64_t m = c.year * 12 + (c.month - 1);
    const std::int64_t m0 = count * floor_div(m, count);
    if (auto first = make_date(floor_div(m0, 12), static_cast<unsigned>(floor_mod(m0, 12) + 1), 1)) return *first;
    return fail("index_source_time");
  }
  return fail("index_resolution_invalid");
}

Result<std::int64_t> index_local_midnight(std::string_view instrument, Date d) {
  auto zone = zone_of(instrument);
  if (!zone) return std::unexpected(zone.error());
  return local_midnight(*zone, d);
}

Result<std::vector<std::optional<IndexGridEntry>>> build_index_grid(std::string_view instrument,
                                                                    std::string_view resolution,
                                                                    const std::vector<std::int64_t>& times,
                                                                    const std::vector<std::int64_t>& day_ends) {
  auto zone = zone_of(instrument);
  if (!zone) return std::unexpected(zone.error());
  std::set<Date> early;
  for (const std::int64_t t : day_ends) {
    if (!date_of_instant(t)) return fail("index_source_time");
    const std::int64_t local = zone->local_seconds(t);
    if (floor_mod(local, 86400) < 16 * 3600) {
      const auto d = date_of_instant(local);
      if (!d) return fail("index_source_time");
      early.insert(*d);
    }
  }
  const auto minutes = parse_decimal_i64(resolution);
  const bool minute_kind = minutes && *minutes >= 1 && *minutes <= 1440;
  std::vector<std::optional<IndexGridEntry>> out;
  out.reserve(times.size());
  for (const std::int64_t t : times) {
    auto d = local_date_of(*zone, t);
    if (!d) return std::unexpected(d.error());
    if (minute_kind) {
      auto midnight = local_midnight(*zone, *d);
      if (!midnight) return std::unexpected(midnight.error());
      std::optional<IndexGridEntry> entry;
      for (const Window& w : windows_of(instrument, early.contains(*d))) {
        const std::int64_t f = *midnight + w.start * 60, h = *midnight + w.end * 60;
        if (f <= t && t < h) {
          const std::int64_t p = *minutes * 60;
          const std::int64_t start = f + (t - f) / p * p;
          entry = IndexGridEntry{start, std::min(h, start + p), start};
          break;
        }
      }
      out.push_back(entry);
    } else {
      auto d0 = index_period_start_date(*d, resolution);
      if (!d0) return std::unexpected(d0.error());
      auto midnight = local_midnight(*zone, *d0);
      if (!midnight) return std::unexpected(midnight.error());
      out.push_back(IndexGridEntry{*midnight, *midnight, day_number(*d0) * 86400});
    }
  }
  return out;
}

Result<std::int64_t> index_source_upper_bound(std::string_view instrument, std::string_view resolution,
                                              std::int64_t to) {
  auto zone = zone_of(instrument);
  if (!zone) return std::unexpected(zone.error());
  const std::int64_t before = to == std::numeric_limits<std::int64_t>::min() ? to : to - 1;
  auto e = date_of_instant(before);
  if (!e) return fail("index_source_time");
  for (;;) {
    auto d0 = index_period_start_date(*e, resolution);
    if (!d0) return std::unexpected(d0.error());
    if (static_cast<__int128>(day_number(*d0)) * 86400 >= to) return local_midnight(*zone, *e);
    e = add_days(*e, 1);
    if (!e) return fail("index_source_time");
  }
}

}  // namespace cme
