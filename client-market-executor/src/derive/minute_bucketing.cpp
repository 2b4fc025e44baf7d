#include "derive/minute_bucketing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "derive/derived_resolution.hpp"

namespace cme {

Result<std::vector<ClockSegment>> build_clock_segments(std::span<const RuleSegment> segments) {
  if (segments.empty()) return fail("derived_rule_profile_empty");
  std::vector<ClockSegment> out;
  out.reserve(segments.size());
  std::int32_t offset = 0;
  for (const auto& seg : segments) {
    auto s = parse_rule_clock(seg.start);
    if (!s) return std::unexpected(s.error());
    auto e = parse_rule_clock(seg.end);
    if (!e) return std::unexpected(e.error());
    const std::int32_t length = *s < *e ? *e - *s : *e - *s + 1440;
    if (length < 1) return fail("derived_rule_segment_invalid");
    out.push_back(ClockSegment{*s, *e, length, offset});
    offset += length;
  }
  return out;
}

namespace {

// Effective minute and segment position of a bar time.
struct Placed {
  std::int32_t minute;
  std::size_t segment;
};

Result<Placed> place_minute(std::int64_t t, std::span<const ClockSegment> clocks) {
  if (!date_of_instant(t)) return fail("derived_timestamp_invalid");
  const auto e = static_cast<std::int32_t>(second_of_day(t, kChinaOffsetSeconds) / 60);
  std::optional<Placed> found;
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    const auto& c = clocks[i];
    const bool holds = c.start_minute < c.end_minute ? (c.start_minute < e && e <= c.end_minute)
                                                     : (e <= c.end_minute || e > c.start_minute);
    if (!holds) continue;
    std::int32_t p = e - c.start_minute;
    if (p <= 0) p += 1440;
    if (p < 1 || p > c.length_minutes) continue;
    if (found) return fail("derived_bar_outside_rule");
    found = Placed{c.offset_minutes + p, i};
  }
  if (!found) return fail("derived_bar_outside_rule");
  return *found;
}

// Running aggregate of one bucket under the aggregation rule: prices come from
// the bars with volume above zero, or from all bars when none has any.
struct Fold {
  bool any_selected = false;
  double all_open = 0, all_close = 0, all_high = -INFINITY, all_low = INFINITY;
  double sel_open = 0, sel_close = 0, sel_high = -INFINITY, sel_low = INFINITY;
  double volume = 0;
  std::size_t count = 0;

  void add(double open, double high, double low, double close, double vol, bool selected) {
    if (count == 0) all_open = open;
    all_close = close;
    if (!std::isnan(high)) all_high = std::max(all_high, high);
    if (!std::isnan(low)) all_low = std::min(all_low, low);
    if (selected) {
      if (!any_selected) sel_open = open;
      any_selected = true;
      sel_close = close;
      if (!std::isnan(high)) sel_high = std::max(sel_high, high);
      if (!std::isnan(low)) sel_low = std::min(sel_low, low);
    }
    volume += vol;
    ++count;
  }
  double open() const { return any_selected ? sel_open : all_open; }
  double close() const { return any_selected ? sel_close : all_close; }
  double high() const { return any_selected ? sel_high : all_high; }
  double low() const { return any_selected ? sel_low : all_low; }
};

std::size_t segment_of_end(std::span<const ClockSegment> clocks, std::int32_t b) {
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    if (clocks[i].offset_minutes < b && b <= clocks[i].offset_minutes + clocks[i].length_minutes) return i;
  }
  return clocks.size();
}

}  // namespace

Result<std::int32_t> effective_minute(std::int64_t t, std::span<const ClockSegment> clocks) {
  auto placed = place_minute(t, clocks);
  if (!placed) return std::unexpected(placed.error());
  return placed->minute;
}

Result<std::vector<DerivedBucketBar>> derive_buckets_from_minutes(std::span<const MinuteSample> minutes,
                                                                  const RuleProfile& profile, std::uint16_t n,
                                                                  Date trading_day,
                                                                  std::optional<Date> first_listing) {
  if (minutes.empty()) return std::vector<DerivedBucketBar>{};
  const bool first_listing_day = first_listing && *first_listing == trading_day;
  std::vector<RuleSegment> filtered;
  std::span<const RuleSegment> segments = profile.segments;
  if (first_listing_day) {
    for (const auto& s : profile.segments) {
      if (s.wall_day == kWallTradingDay) filtered.push_back(s);
    }
    segments = filtered;
  }
  auto clocks_result = build_clock_segments(segments);
  if (!clocks_result) return std::unexpected(clocks_result.error());
  const std::vector<ClockSegment>& clocks = *clocks_result;
  const std::int32_t total = clocks.back().offset_minutes + clocks.back().length_minutes;
  const std::int32_t size = n == 0 ? 1 : n;

  // Sort a view of the bars by time, stably, unless they already are.
  std::vector<const MinuteSample*> order;
  order.reserve(minutes.size());
  for (const auto& m : minutes) order.push_back(&m);
  auto by_t = [](const MinuteSample* a, const MinuteSample* b) { return a->t < b->t; };
  if (!std::is_sorted(order.begin(), order.end(), by_t)) std::stable_sort(order.begin(), order.end(), by_t);

  std::vector<DerivedBucketBar> out;
  out.reserve(static_cast<std::size_t>(total / size + 1));

  std::int32_t bucket_end = 0;  // 0: no bucket open
  std::size_t bucket_segment = 0;
  std::optional<std::int64_t> anchor;  // bar time of the bucket from its own bar
  Fold fold;
  std::int64_t first_time = 0;
  std::optional<double> last_oi;

  auto flush = [&]() -> Result<void> {
    std::int64_t t = 0;
    if (anchor) {
      t = *anchor;
    } else {
      const RuleSegment& seg = segments[bucket_segment];
      if (seg.wall_day != kWallTradingDay) return fail("derived_bucket_wall_day_missing");
      const ClockSegment& c = clocks[bucket_segment];
      const std::int64_t clock = (c.start_minute + bucket_end - c.offset_minutes) % 1440;
      if (!date_in_range(trading_day)) return fail("derived_bucket_end_invalid");
      t = midnight_instant(trading_day, kChinaOffsetSeconds) + clock * 60;
    }
    out.push_back(DerivedBucketBar{first_time, size * ((bucket_end - 1) / size), t, fold.open(), fold.high(),
                                   fold.low(), fold.close(), fold.volume, last_oi});
    return {};
  };

  std::int64_t prev_t = 0;
  std::int32_t prev_m = 0;
  bool have_prev = false;
  for (const MinuteSample* bar : order) {
    if (have_prev && bar->t == prev_t) return fail("derived_base_minute_duplicate");
    auto placed = place_minute(bar->t, clocks);
    if (!placed) return std::unexpected(placed.error());
    const std::int32_t m = placed->minute;
    if (have_prev && m <= prev_m) return fail("derived_base_minute_duplicate");
    const std::int32_t b = std::min<std::int32_t>((m + size - 1) / size * size, total);
    if (b != bucket_end) {
      if (bucket_end != 0) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
      }
      bucket_end = b;
      bucket_segment = segment_of_end(clocks, b);
      if (bucket_segment == clocks.size()) return fail("derived_bucket_end_invalid");
      const auto& wall = segments[bucket_segment].wall_day;
      if (wall != kWallTradingDay && wall != kWallPreviousTradingDay) return fail("derived_rule_wall_day_invalid");
      anchor.reset();
      fold = Fold{};
      first_time = bar->t;
    }
    if (!anchor && placed->segment == bucket_segment) {
      anchor = (bar->t - floor_mod(bar->t, 60)) + static_cast<std::int64_t>(b - m) * 60;
    }
    fold.add(bar->open, bar->high, bar->low, bar->close, bar->volume, bar->volume > 0);
    last_oi = bar->open_interest;
    prev_t = bar->t;
    prev_m = m;
    have_prev = true;
  }
  if (bucket_end != 0) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
  }
  auto by_bar_t = [](const DerivedBucketBar& a, const DerivedBucketBar& b) { return a.t < b.t; };
  if (!std::is_sorted(out.begin(), out.end(), by_bar_t)) std::stable_sort(out.begin(), out.end(), by_bar_t);
  return out;
}

Result<DerivedBar> aggregate_bucket_bar(std::span<const SourceRow> rows, std::int64_t t, std::int32_t trading_date) {
  if (rows.empty()) return fail("derived_bucket_empty");
  Fold fold;
  for (const auto& r : rows) {
    fold.add(r.open, r.high, r.low, r.close, static_cast<double>(r.volume), r.volume >= 1);
  }
  DerivedBar bar;
  bar.open = fold.open();
  bar.high = fold.high();
  bar.low = fold.low();
  bar.close = fold.close();
  bar.volume = fold.volume;
  bar.open_interest = static_cast<double>(rows.back().open_interest);
  bar.t = t;
  bar.trading_date = trading_date;
  return bar;
}

Result<std::int64_t> daily_close_timestamp(std::span<const RuleSegment> segments, Date trading_day) {
  const RuleSegment* last = nullptr;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it->owner == "day" && it->wall_day == kWallTradingDay) {
      last = &*it;
      break;
    }
  }
  if (!last) return fail("derived_daily_close_rule_missing");
  auto e = parse_rule_clock(last->end);
  if (!e) return std::unexpected(e.error());
  Date day = trading_day;
  std::int32_t clock = *e;
  if (clock == 1440) {
    auto next = add_days(trading_day, 1);
    if (!next) return fail("derived_daily_close_date_invalid");
    day = *next;
    clock = 0;
  }
  if (!date_in_range(day)) return fail("derived_daily_close_timestamp_invalid");
  return midnight_instant(day, kChinaOffsetSeconds) + static_cast<std::int64_t>(clock) * 60;
}

Result<DateSet> date_set_from_texts(const std::vector<std::string>& texts, std::string_view code) {
  auto set = parse_date_set(texts);
  if (!set) return fail(std::string(code));
  return std::move(*set);
}

Result<DateSet> row_trading_date_set(std::span<const SourceRow> rows) {
  DateSet out;
  for (const auto& r : rows) {
    auto d = parse_yyyymmdd_date(r.trading_date);
    if (!d) return fail("derived_trading_date_invalid");
    out.insert(*d);
  }
  return out;
}

bool trading_dates_not_increasing(std::span<const SourceRow> rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].trading_date <= rows[i - 1].trading_date) return true;
  }
  return false;
}

std::optional<Date> earliest_date(const DateSet& dates) {
  if (dates.empty()) return std::nullopt;
  return *dates.begin();
}

std::optional<RuleAssignment> find_rule_assignment(const std::vector<RuleAssignment>& assignments,
                                                   std::size_t& position, std::string_view profile_id,
                                                   std::string_view rule_key) {
  while (position < assignments.size()) {
    const RuleAssignment& a = assignments[position++];
    if (a.profile == profile_id &&
        std::find(a.instruments.begin(), a.instruments.end(), rule_key) != a.instruments.end()) {
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace cme
