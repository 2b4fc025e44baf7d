#include "derive/minute_bucketing.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <memory>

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

}  // namespace

// The placement of every minute of the China clock day under one profile,
// resolved once: effective minute (0: in no segment or in two), segment, and
// how many clock minutes after it continue the same segment one effective
// minute further (the fast path of consecutive bars).
struct ClockTable {
  std::vector<RuleSegment> segments;
  std::vector<ClockSegment> clocks;
  std::int32_t total = 0;
  struct Slot {
    std::int32_t minute = 0;
    std::uint32_t segment = 0;
    std::uint16_t run = 0;
  };
  std::array<Slot, 1440> slots{};
  // Per segment: its wall day is the trading day, or the previous one (read
  // once here, not per bucket).
  std::vector<std::uint8_t> on_trading_day, on_known_day;
};

namespace {

Result<std::shared_ptr<const ClockTable>> build_clock_table(std::span<const RuleSegment> segments) {
  auto clocks = build_clock_segments(segments);
  if (!clocks) return std::unexpected(clocks.error());
  auto table = std::make_shared<ClockTable>();
  table->segments.assign(segments.begin(), segments.end());
  table->clocks = std::move(*clocks);
  table->total = table->clocks.back().offset_minutes + table->clocks.back().length_minutes;
  for (const RuleSegment& seg : segments) {
    const bool trading = seg.wall_day == kWallTradingDay;
    table->on_trading_day.push_back(trading);
    table->on_known_day.push_back(trading || seg.wall_day == kWallPreviousTradingDay);
  }
  const InstantRange whole{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  for (std::int32_t e = 0; e < 1440; ++e) {
    const Placed p = place_minute(static_cast<std::int64_t>(e) * 60 - kChinaOffsetSeconds, table->clocks, whole);
    table->slots[static_cast<std::size_t>(e)] = {p.minute, static_cast<std::uint32_t>(p.segment), 0};
  }
  for (std::int32_t e = 1438; e >= 0; --e) {
    auto& here = table->slots[static_cast<std::size_t>(e)];
    const auto& next = table->slots[static_cast<std::size_t>(e + 1)];
    if (here.minute > 0 && next.minute == here.minute + 1 && next.segment == here.segment)
      here.run = static_cast<std::uint16_t>(next.run + 1);
  }
  return std::shared_ptr<const ClockTable>(std::move(table));
}

// The table of a profile's segments, from a small per-thread cache keyed by the
// segments themselves (a few profiles are in use at a time).
Result<std::shared_ptr<const ClockTable>> cached_clock_table(std::span<const RuleSegment> segments) {
  thread_local std::vector<std::shared_ptr<const ClockTable>> cache;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const auto& key = cache[i]->segments;
    if (std::equal(key.begin(), key.end(), segments.begin(), segments.end())) {
      if (i > 0) std::swap(cache[i], cache[0]);
      return cache[0];
    }
  }
  auto built = build_clock_table(segments);
  if (!built) return built;
  constexpr std::size_t kCachedProfiles = 16;
  if (cache.size() >= kCachedProfiles) cache.pop_back();
  cache.insert(cache.begin(), *built);
  return *built;
}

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

// Running aggregate of the open bucket over the bars with volume above zero;
// the rare bucket without any is folded over all its bars when it closes.
struct BucketAcc {
  bool any_selected = false;
  double open = 0, close = 0, high = -INFINITY, low = INFINITY, volume = 0;
};

// Folds bars[i..] into `acc` while they follow minute by minute, up to `limit`;
// returns the end of the run. `kCheckHi`: a bar past `hi` also ends the run
// (the caller leaves it out when the run cannot reach `hi`).
template <bool kCheckHi>
inline std::size_t fold_run(std::span<const MinuteSample> bars, std::size_t i, std::size_t limit, std::int64_t hi,
                            BucketAcc& acc) {
  bool any = acc.any_selected;
  double open = acc.open, close = acc.close, high = acc.high, low = acc.low, volume = acc.volume;
  std::size_t j = i;
  std::int64_t t = bars[i].t;
  auto next = [&] {
    if (++j >= limit || bars[j].t != t + 60 || (kCheckHi && bars[j].t > hi)) return false;
    t = bars[j].t;
    return true;
  };
  // Until the bucket's first bar with volume gives the open.
  bool more = true;
  while (!any && more) {
    const MinuteSample& b = bars[j];
    if (b.volume > 0) {
      open = b.open;
      any = true;
      close = b.close;
      high = std::max(high, b.high);
      low = std::min(low, b.low);
    }
    volume += b.volume;
    more = next();
  }
  // Then the open is known and each bar costs one predictable branch. The
  // selections compile without branches; a NaN high or low never compares and
  // is never taken.
  while (more) {
    const MinuteSample& b = bars[j];
    if (b.volume > 0) {
      close = b.close;
      high = std::max(high, b.high);  // (high < b.high) ? b.high : high
      low = std::min(low, b.low);     // (b.low < low) ? b.low : low
    }
    volume += b.volume;
    more = next();
  }
  acc = BucketAcc{any, open, close, high, low, volume};
  return j;
}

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
  std::vector<DerivedBucketBar> out;
  if (auto r = append_buckets_from_minutes(minutes, profile, n, trading_day, first_listing, out); !r)
    return std::unexpected(r.error());
  return out;
}

namespace {

// The segments a day is placed by: on the first listing day only those on the
// trading day's own wall day (filtered into `scratch`).
std::span<const RuleSegment> day_segments(std::span<const RuleSegment> segments, Date trading_day,
                                          std::optional<Date> first_listing, std::vector<RuleSegment>& scratch) {
  if (!first_listing || *first_listing != trading_day) return segments;
  for (const auto& s : segments) {
    if (s.wall_day == kWallTradingDay) scratch.push_back(s);
  }
  return scratch;
}

// The first fault of a day's minutes before any bucket is looked at: two equal
// times once sorted, then each bar in time order that cannot be placed or does
// not pass the minute before it. Success when there is none.
Result<void> first_placement_fault(std::span<const MinuteSample> minutes, std::span<const ClockSegment> clocks) {
  auto by_t = [](const MinuteSample& a, const MinuteSample& b) { return a.t < b.t; };
  std::vector<MinuteSample> sorted(minutes.begin(), minutes.end());
  std::stable_sort(sorted.begin(), sorted.end(), by_t);
  auto same_t = [](const MinuteSample& a, const MinuteSample& b) { return a.t == b.t; };
  if (std::adjacent_find(sorted.begin(), sorted.end(), same_t) != sorted.end())
    return fail("derived_base_minute_duplicate");
  std::int32_t prev_m = 0;
  for (const MinuteSample& bar : sorted) {
    auto m = effective_minute(bar.t, clocks);
    if (!m) return std::unexpected(m.error());
    if (*m <= prev_m) return fail("derived_base_minute_duplicate");
    prev_m = *m;
  }
  return {};
}

// Buckets one day's minutes (not empty) by the table of its segments.
Result<void> append_day_buckets(std::span<const MinuteSample> minutes, const ClockTable& table, std::uint16_t n,
                                Date trading_day, std::vector<DerivedBucketBar>& out) {
  const std::vector<ClockSegment>& clocks = table.clocks;
  const std::int32_t total = table.total;
  const std::int32_t size = n == 0 ? 1 : n;
  const std::size_t base = out.size();

  const InstantRange& range = instant_range();

  // One pass over bars taken in time order; `out_of_order` reports a bar earlier
  // than the one before it (the caller then sorts and runs again). Appends to
  // `out`; on a failure the caller cuts `out` back.
  auto run = [&](std::span<const MinuteSample> bars, bool& out_of_order) -> Result<void> {
    const std::size_t need = out.size() + static_cast<std::size_t>(total / size + 1);
    if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
    std::int32_t bucket_end = 0;  // 0: no bucket open
    std::int32_t bucket_start = 0;  // effective minutes before the bucket
    std::size_t bucket_segment = 0;
    std::size_t bucket_first = 0;  // position of the bucket's first bar
    bool anchored = false;
    std::int64_t anchor = 0;  // bar time of the bucket from its own bar
    BucketAcc acc;

    // Inlined, so that the accumulator stays in registers: called out of line
    // it went through memory on every bucket.
    auto flush = [&](std::size_t end, BucketAcc a) __attribute__((always_inline)) -> Result<void> {
      std::int64_t t = anchor;
      if (!anchored) {
        if (!table.on_trading_day[bucket_segment]) return fail("derived_bucket_wall_day_missing");
        const ClockSegment& c = clocks[bucket_segment];
        const std::int64_t clock = (c.start_minute + bucket_end - c.offset_minutes) % 1440;
        if (!date_in_range(trading_day)) return fail("derived_bucket_end_invalid");
        t = midnight_instant(trading_day, kChinaOffsetSeconds) + clock * 60;
      }
      // Filled in place, member by member: a bar built on the stack and
      // copied in was read back in wide loads over its narrower stores,
      // which stalled on every bucket.
      DerivedBucketBar& bar = out.emplace_back();
      bar.first_time = bars[bucket_first].t;
      bar.start_offset = bucket_start;
      bar.t = t;
      bar.open = a.open;
      bar.high = a.high;
      bar.low = a.low;
      bar.close = a.close;
      bar.volume = a.volume;
      bar.open_interest = bars[end - 1].open_interest;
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
      return {};
    };

    std::int64_t prev_t = 0;
    std::int32_t prev_m = 0;
    std::int64_t day_start = std::numeric_limits<std::int64_t>::min() / 2;  // China midnight of the last placed bar
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const MinuteSample& bar = bars[i];
      if (i > 0) {
        if (bar.t < prev_t) {
          out_of_order = true;
          return {};
        }
        if (bar.t == prev_t) return fail("derived_base_minute_duplicate");
      }
      if (bar.t < range.lo || bar.t > range.hi) return std::unexpected(placement_error(Placed{-1, 0}));
      std::int64_t sod = bar.t - day_start;
      if (sod < 0 || sod >= 86400) {
        sod = (bar.t + kChinaOffsetSeconds) % 86400;
        if (sod < 0) sod += 86400;
        day_start = bar.t - sod;
      }
      const ClockTable::Slot& slot = table.slots[static_cast<std::size_t>(sod / 60)];
      if (slot.minute <= 0) return std::unexpected(placement_error(Placed{0, 0}));
      const std::int32_t m = slot.minute;
      if (i > 0 && m <= prev_m) return fail("derived_base_minute_duplicate");
      // Minutes only grow, so a new bucket starts exactly when m passes the open one.
      if (m > bucket_end) {
        if (bucket_end != 0) {
          if (auto r = flush(i, acc); !r) return std::unexpected(r.error());
        }
        // Bucket k ends at kN (the last one at the session end); the next
        // bucket is the one after the open one unless bars are missing.
        std::int32_t end = bucket_start + 2 * size;
        if (bucket_end == 0 || m > end) end = (m + size - 1) / size * size;
        bucket_start = end - size;
        bucket_end = std::min(end, total);
        bucket_segment = segment_of_end(clocks, bucket_end);
        if (bucket_segment == clocks.size()) return fail("derived_bucket_end_invalid");
        if (!table.on_known_day[bucket_segment]) return fail("derived_rule_wall_day_invalid");
        bucket_first = i;
        anchored = false;
        acc = BucketAcc{};
      }
      if (!anchored && slot.segment == bucket_segment) {
        anchored = true;
        anchor = (bar.t - floor_mod(bar.t, 60)) + static_cast<std::int64_t>(bucket_end - m) * 60;
      }
      // Fast path: the bars that follow minute by minute in the same segment
      // and bucket need no placement; their segment is this bar's, so neither
      // the bucket nor its anchor changes.
      const std::size_t ahead = static_cast<std::size_t>(std::min<std::int32_t>(slot.run, bucket_end - m));
      const std::size_t limit = std::min(bars.size(), i + 1 + ahead);
      const std::int64_t run_last = bar.t + static_cast<std::int64_t>(limit - 1 - i) * 60;
      const std::size_t j = run_last <= range.hi ? fold_run<false>(bars, i, limit, range.hi, acc)
                                                 : fold_run<true>(bars, i, limit, range.hi, acc);
      const std::int64_t t = bars[j - 1].t;
      prev_t = t;
      prev_m = m + static_cast<std::int32_t>(j - 1 - i);
      i = j - 1;
    }
    if (bucket_end != 0) {
      if (auto r = flush(bars.size(), acc); !r) return std::unexpected(r.error());
    }
    return {};
  };

  auto by_t = [](const MinuteSample& a, const MinuteSample& b) { return a.t < b.t; };
  bool out_of_order = false;
  auto result = run(minutes, out_of_order);
  // Bars given out of order (or a failure that order may have caused): sort a
  // copy stably and run again.
  if (out_of_order || (!result && !std::is_sorted(minutes.begin(), minutes.end(), by_t))) {
    out.resize(base);
    std::vector<MinuteSample> sorted(minutes.begin(), minutes.end());
    std::stable_sort(sorted.begin(), sorted.end(), by_t);
    out_of_order = false;
    result = run(sorted, out_of_order);
  }
  if (!result) {
    out.resize(base);
    // The pass stops at the first fault it meets; a list wrong twice answers
    // the fault of equal times or of placing a bar before any bucket fault.
    if (auto placed = first_placement_fault(minutes, clocks); !placed) return placed;
    return result;
  }
  auto by_bar_t = [](const DerivedBucketBar& a, const DerivedBucketBar& b) { return a.t < b.t; };
  const auto day_begin = out.begin() + static_cast<std::ptrdiff_t>(base);
  if (!std::is_sorted(day_begin, out.end(), by_bar_t)) std::stable_sort(day_begin, out.end(), by_bar_t);
  return {};
}

// One day's buckets by the table of `segments` (filtered on the listing day),
// found in the cache.
Result<void> append_by_segments(std::span<const MinuteSample> minutes, std::span<const RuleSegment> segments,
                                std::uint16_t n, Date trading_day, std::optional<Date> first_listing,
                                std::vector<DerivedBucketBar>& out) {
  if (minutes.empty()) return {};
  std::vector<RuleSegment> scratch;
  auto table = cached_clock_table(day_segments(segments, trading_day, first_listing, scratch));
  if (!table) return std::unexpected(table.error());
  return append_day_buckets(minutes, **table, n, trading_day, out);
}

}  // namespace

Result<void> append_buckets_from_minutes(std::span<const MinuteSample> minutes, const RuleProfile& profile,
                                         std::uint16_t n, Date trading_day, std::optional<Date> first_listing,
                                         std::vector<DerivedBucketBar>& out) {
  return append_by_segments(minutes, profile.segments, n, trading_day, first_listing, out);
}

MinuteBucketer::MinuteBucketer(const RuleProfile& profile) : segments_(profile.segments) {
  auto built = cached_clock_table(segments_);
  if (built) {
    table_ = std::move(*built);
  } else {
    error_ = built.error();
  }
}

Result<void> MinuteBucketer::append(std::span<const MinuteSample> minutes, std::uint16_t n, Date trading_day,
                                    std::optional<Date> first_listing, std::vector<DerivedBucketBar>& out) const {
  // The listing day places by other segments: found as the call per day finds them.
  if (first_listing && *first_listing == trading_day)
    return append_by_segments(minutes, segments_, n, trading_day, first_listing, out);
  if (minutes.empty()) return {};
  if (!table_) return std::unexpected(error_);
  return append_day_buckets(minutes, *table_, n, trading_day, out);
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
