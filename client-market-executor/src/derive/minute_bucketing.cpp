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

// Instants whose UTC date lies inside the supported range.
struct InstantRange {
  std::int64_t lo, hi;
};

const InstantRange& instant_range() {
  static const InstantRange r{days_from_civil(kMinYear, 1, 1) * 86400, days_from_civil(kMaxYear, 12, 31) * 86400 + 86399};
  return r;
}

// The position (1 to the segment's length) of clock minute `e` in segment `c`,
// or 0 when the segment does not hold it.
inline std::int32_t segment_position(const ClockSegment& c, std::int32_t e) {
  const bool holds = c.start_minute < c.end_minute ? (c.start_minute < e && e <= c.end_minute)
                                                   : (e <= c.end_minute || e > c.start_minute);
  if (!holds) return 0;
  std::int32_t p = e - c.start_minute;
  if (p <= 0) p += 1440;
  return p < 1 || p > c.length_minutes ? 0 : p;
}

// Effective minute and segment of a bar time; minute 0 when the minute lies in no
// segment or in two, -1 when the time is outside the supported range.
inline Placed place_minute(std::int64_t t, std::span<const ClockSegment> clocks, const InstantRange& range) {
  if (t < range.lo || t > range.hi) return Placed{-1, 0};
  std::int64_t sod = (t + kChinaOffsetSeconds) % 86400;
  if (sod < 0) sod += 86400;
  const auto e = static_cast<std::int32_t>(sod / 60);
  Placed found{0, 0};
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    const auto& c = clocks[i];
    const std::int32_t p = segment_position(c, e);
    if (p == 0) continue;
    if (found.minute != 0) return Placed{0, 0};
    found = Placed{c.offset_minutes + p, i};
  }
  return found;
}

// True when no two clock segments share a minute of the clock, so that the first
// segment holding a minute is the only one.
bool segments_disjoint(std::span<const ClockSegment> clocks) {
  // Each segment as one or two linear ranges (from, to] of minutes 0..1440.
  struct Range {
    std::int32_t from, to;
  };
  std::vector<std::pair<Range, std::size_t>> ranges;
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    const auto& c = clocks[i];
    if (c.start_minute < c.end_minute) {
      ranges.push_back({{c.start_minute, c.end_minute}, i});
    } else {
      ranges.push_back({{c.start_minute, 1440}, i});
      ranges.push_back({{-1, c.end_minute}, i});
    }
  }
  for (std::size_t a = 0; a < ranges.size(); ++a) {
    for (std::size_t b = a + 1; b < ranges.size(); ++b) {
      if (ranges[a].second == ranges[b].second) continue;
      if (std::max(ranges[a].first.from, ranges[b].first.from) < std::min(ranges[a].first.to, ranges[b].first.to)) {
        return false;
      }
    }
  }
  return true;
}

// Places bars given in time order: keeps the local midnight of the last bar so
// that most bars need no division, and starts the segment search at the last
// bar's segment when the segments are disjoint.
class MinutePlacer {
 public:
  MinutePlacer(std::span<const ClockSegment> clocks, const InstantRange& range)
      : clocks_(clocks), range_(range), disjoint_(segments_disjoint(clocks)) {}

  Placed place(std::int64_t t) {
    if (!disjoint_) return place_minute(t, clocks_, range_);
    if (t < range_.lo || t > range_.hi) return Placed{-1, 0};
    // The minute right after the last one, still inside its segment.
    if (t == prev_t_ + 60 && prev_p_ > 0 && prev_p_ < clocks_[last_].length_minutes) {
      prev_t_ = t;
      ++prev_p_;
      return Placed{clocks_[last_].offset_minutes + prev_p_, last_};
    }
    std::int64_t sod = t - day_start_;
    if (sod < 0 || sod >= 86400) {
      sod = (t + kChinaOffsetSeconds) % 86400;
      if (sod < 0) sod += 86400;
      day_start_ = t - sod;
    }
    const auto e = static_cast<std::int32_t>(sod / 60);
    const std::size_t n = clocks_.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = last_ + k;
      if (i >= n) i -= n;
      const auto& c = clocks_[i];
      const std::int32_t p = segment_position(c, e);
      if (p == 0) continue;
      last_ = i;
      prev_t_ = t;
      prev_p_ = p;
      return Placed{c.offset_minutes + p, i};
    }
    prev_p_ = 0;
    return Placed{0, 0};
  }

 private:
  std::span<const ClockSegment> clocks_;
  const InstantRange& range_;
  bool disjoint_;
  std::int64_t day_start_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::size_t last_ = 0;
  std::int64_t prev_t_ = 0;   // time of the last placed bar
  std::int32_t prev_p_ = 0;   // its minute within segment `last_` (0: none)
};

Error placement_error(const Placed& p) {
  return Error{p.minute < 0 ? "derived_timestamp_invalid" : "derived_bar_outside_rule", {}};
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
  const Placed placed = place_minute(t, clocks, instant_range());
  if (placed.minute <= 0) return std::unexpected(placement_error(placed));
  return placed.minute;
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

  const InstantRange& range = instant_range();

  // One pass over bars taken in time order; `out_of_order` reports a bar earlier
  // than the one before it (the caller then sorts and runs again).
  auto run = [&](std::span<const MinuteSample> bars, bool& out_of_order) -> Result<std::vector<DerivedBucketBar>> {
    std::vector<DerivedBucketBar> out;
    out.reserve(static_cast<std::size_t>(total / size + 1));
    std::int32_t bucket_end = 0;  // 0: no bucket open
    std::size_t bucket_segment = 0;
    std::size_t bucket_first = 0;  // position of the bucket's first bar
    bool anchored = false;
    std::int64_t anchor = 0;  // bar time of the bucket from its own bar
    // Prices of the bars with volume above zero; the rare bucket without any is
    // folded over all its bars when it closes.
    struct Acc {
      bool any_selected;
      double open, close, high, low, volume;
    };
    Acc acc{false, 0, 0, -INFINITY, INFINITY, 0};

    // Takes the accumulator by value so that the loop keeps it in registers.
    auto flush = [&](std::size_t end, Acc a) -> Result<void> {
      std::int64_t t = anchor;
      if (!anchored) {
        const RuleSegment& seg = segments[bucket_segment];
        if (seg.wall_day != kWallTradingDay) return fail("derived_bucket_wall_day_missing");
        const ClockSegment& c = clocks[bucket_segment];
        const std::int64_t clock = (c.start_minute + bucket_end - c.offset_minutes) % 1440;
        if (!date_in_range(trading_day)) return fail("derived_bucket_end_invalid");
        t = midnight_instant(trading_day, kChinaOffsetSeconds) + clock * 60;
      }
      DerivedBucketBar bar{bars[bucket_first].t, size * ((bucket_end - 1) / size), t, a.open, a.high, a.low, a.close,
                           a.volume, bars[end - 1].open_interest};
      if (!a.any_selected) {
        Fold all;
        for (std::size_t j = bucket_first; j < end; ++j) {
          all.add(bars[j].open, bars[j].high, bars[j].low, bars[j].close, 0, false);
        }
        bar.open = all.open();
        bar.high = all.high();
        bar.low = all.low();
        bar.close = all.close();
      }
      out.push_back(bar);
      return {};
    };

    std::int64_t prev_t = 0;
    std::int32_t prev_m = 0;
    MinutePlacer placer(clocks, range);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const MinuteSample& bar = bars[i];
      if (i > 0) {
        if (bar.t < prev_t) {
          out_of_order = true;
          return out;
        }
        if (bar.t == prev_t) return fail("derived_base_minute_duplicate");
      }
      const Placed placed = placer.place(bar.t);
      if (placed.minute <= 0) return std::unexpected(placement_error(placed));
      const std::int32_t m = placed.minute;
      if (i > 0 && m <= prev_m) return fail("derived_base_minute_duplicate");
      // Minutes only grow, so a new bucket starts exactly when m passes the open one.
      if (m > bucket_end) {
        if (bucket_end != 0) {
          if (auto r = flush(i, acc); !r) return std::unexpected(r.error());
        }
        bucket_end = std::min<std::int32_t>((m + size - 1) / size * size, total);
        bucket_segment = segment_of_end(clocks, bucket_end);
        if (bucket_segment == clocks.size()) return fail("derived_bucket_end_invalid");
        const auto& wall = segments[bucket_segment].wall_day;
        if (wall != kWallTradingDay && wall != kWallPreviousTradingDay) return fail("derived_rule_wall_day_invalid");
        bucket_first = i;
        anchored = false;
        acc = Acc{false, 0, 0, -INFINITY, INFINITY, 0};
      }
      if (!anchored && placed.segment == bucket_segment) {
        anchored = true;
        anchor = (bar.t - floor_mod(bar.t, 60)) + static_cast<std::int64_t>(bucket_end - m) * 60;
      }
      if (bar.volume > 0) {
        if (!acc.any_selected) acc.open = bar.open;
        acc.any_selected = true;
        acc.close = bar.close;
        if (bar.high > acc.high) acc.high = bar.high;  // NaN never compares greater
        if (bar.low < acc.low) acc.low = bar.low;
      }
      acc.volume += bar.volume;
      prev_t = bar.t;
      prev_m = m;
    }
    if (bucket_end != 0) {
      if (auto r = flush(bars.size(), acc); !r) return std::unexpected(r.error());
    }
    return out;
  };

  auto by_t = [](const MinuteSample& a, const MinuteSample& b) { return a.t < b.t; };
  bool out_of_order = false;
  auto result = run(minutes, out_of_order);
  // Bars given out of order (or a failure that order may have caused): sort a
  // copy stably and run again.
  if (out_of_order || (!result && !std::is_sorted(minutes.begin(), minutes.end(), by_t))) {
    std::vector<MinuteSample> sorted(minutes.begin(), minutes.end());
    std::stable_sort(sorted.begin(), sorted.end(), by_t);
    out_of_order = false;
    result = run(sorted, out_of_order);
  }
  if (!result) return result;
  auto by_bar_t = [](const DerivedBucketBar& a, const DerivedBucketBar& b) { return a.t < b.t; };
  if (!std::is_sorted(result->begin(), result->end(), by_bar_t)) {
    std::stable_sort(result->begin(), result->end(), by_bar_t);
  }
  return result;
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
