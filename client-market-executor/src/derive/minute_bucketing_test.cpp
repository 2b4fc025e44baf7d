/*
 * Checks the folding of minute bars into buckets against worked trading days, a slow reference and
 * inputs that must be refused. Bars are built from China clock times around one fixed Monday and
 * the Friday before it, run through the bucketing under a handful of session profiles, and
 * compared by bar time, prices and volume or by error code. The appending call and the bucketer
 * that keeps a profile's table are then held to the answers of the one-day calls. The daily close
 * and the assignment lookup come last and do not depend on the bucketing.
 */
#include "derive/minute_bucketing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace cme {
namespace {

// The parameters put owner before end_wall, while RuleSegment takes end_wall first. All are text,
// so swapping them would still compile and silently give a segment the wrong owner. A segment that
// ends on a different calendar day than it starts passes end_wall explicitly.
RuleSegment seg(const char* s, const char* e, const char* wall = "trading_day", const char* owner = "day",
                const char* end_wall = "") {
  return RuleSegment{s, e, wall, end_wall, owner};
}
RuleProfile profile(std::vector<RuleSegment> segments) {
  return RuleProfile{"p", "2025-09-17", std::nullopt, std::move(segments)};
}
// The effective lengths behind the expected numbers below are 240 minutes here, 225 for
// kProductDay, 345 for kNight2300 and 465 for kNight0100. The night comes first on the effective
// axis, so 09:01 is minute 1 of kProductDay, minute 121 of kNight2300 and minute 241 of
// kNight0100.
const RuleProfile kCffexIndex = profile({seg("09:30", "11:30"), seg("13:00", "15:00")});
const RuleProfile kProductDay = profile({seg("09:00", "10:15"), seg("10:30", "11:30"), seg("13:30", "15:00")});
const RuleProfile kNight2300 = profile({seg("21:00", "23:00", "previous_trading_day", "night"), seg("09:00", "10:15"),
                                        seg("10:30", "11:30"), seg("13:30", "15:00")});
// This night ends on another calendar day than it begins, hence the separate wall day for its end.
// For the Monday used here, the hour after midnight falls on Saturday, neither on the trading day
// nor on the day before it.
const RuleProfile kNight0100 =
    profile({seg("21:00", "01:00", "previous_trading_day", "night", "day_after_previous_trading_day"),
             seg("09:00", "10:15"), seg("10:30", "11:30"), seg("13:30", "15:00")});

// The two dates are neighbouring trading days with a weekend between them, so a night bar of
// Monday's session carries Friday's or Saturday's date. A result dated by simply subtracting one
// day from Monday would show up as wrong.
const Date kMonday = *make_date(2025, 12, 1);
const Date kFriday = *make_date(2025, 11, 28);

// Hours and minutes are plain offsets from China midnight, so m may run past 59: with h = 0, m =
// 571 is 09:31. add_minutes depends on this.
std::int64_t bucket_cn(Date d, int h, int m, int s = 0) {
  return midnight_instant(d, kChinaOffsetSeconds) + h * 3600 + m * 60 + s;
}

// All four prices are equal and the volume is positive by default, so such a bar counts towards
// the prices of its bucket. Tests that care about untraded bars set the volume to 0 themselves.
MinuteSample sample_bar(std::int64_t t, double close = 10, double volume = 1) {
  return MinuteSample{t, close, close, close, close, volume, std::nullopt};
}

// One bar on every minute end of the given clock ranges of a day.
void add_minutes(std::vector<MinuteSample>& out, Date d, int from_h, int from_m, int to_h, int to_m) {
  // The start minute is left out because a bar is stamped at its minute's end: 09:30 to 11:30
  // gives 09:31 through 11:30, 120 bars. A range whose end lies before its start adds nothing, so
  // a session across midnight takes two calls with two dates.
  for (int m = from_h * 60 + from_m + 1; m <= to_h * 60 + to_m; ++m) out.push_back(sample_bar(bucket_cn(d, 0, m)));
}

std::vector<std::int64_t> times_of(const std::vector<DerivedBucketBar>& bars) {
  std::vector<std::int64_t> t;
  for (const auto& b : bars) t.push_back(b.t);
  return t;
}

TEST(MinuteBucketing, BucketEndsAcrossBreaks) {
  std::vector<MinuteSample> cffex;
  add_minutes(cffex, kMonday, 9, 30, 11, 30);
  add_minutes(cffex, kMonday, 13, 0, 15, 0);
  std::vector<MinuteSample> product;
  add_minutes(product, kMonday, 9, 0, 10, 15);
  add_minutes(product, kMonday, 10, 30, 11, 30);
  add_minutes(product, kMonday, 13, 30, 15, 0);
  std::vector<MinuteSample> night = product;
  // Friday's bars are appended after Monday's, so the night case also depends on the input being
  // sorted by time.
  add_minutes(night, kFriday, 21, 0, 23, 0);

  struct Case {
    const char* name;
    const RuleProfile* p;
    const std::vector<MinuteSample>* bars;
    std::uint16_t n;
    std::vector<std::int64_t> ends;
  };
  // In "night 60" the effective ends are 60, 120, 180, 240, 300 and 345. Minute 240 lies 45
  // minutes into the segment that starts at offset 195, so it is 10:30 plus 45, or 11:15; minute
  // 300 is likewise 13:30 plus 45, or 14:15. "day 240" asks for more than the 225 minutes the day
  // has, so its single bucket is cut at 15:00.
  const Case cases[] = {
      {"cffex 30", &kCffexIndex, &cffex, 30,
       {bucket_cn(kMonday, 10, 0), bucket_cn(kMonday, 10, 30), bucket_cn(kMonday, 11, 0), bucket_cn(kMonday, 11, 30), bucket_cn(kMonday, 13, 30),
        bucket_cn(kMonday, 14, 0), bucket_cn(kMonday, 14, 30), bucket_cn(kMonday, 15, 0)}},
      {"cffex 240", &kCffexIndex, &cffex, 240, {bucket_cn(kMonday, 15, 0)}},
      {"day 240", &kProductDay, &product, 240, {bucket_cn(kMonday, 15, 0)}},
      {"night 60", &kNight2300, &night, 60,
       {bucket_cn(kFriday, 22, 0), bucket_cn(kFriday, 23, 0), bucket_cn(kMonday, 10, 0), bucket_cn(kMonday, 11, 15), bucket_cn(kMonday, 14, 15),
        bucket_cn(kMonday, 15, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = derive_buckets_from_minutes(*c.bars, *c.p, c.n, kMonday, std::nullopt);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(times_of(*r), c.ends);
  }

  // Seven does not divide 240: 34 full buckets cover 238 minutes, and the 35th holds just minutes
  // 239 and 240. That is why it starts at offset 238, opens with the 14:59 bar and has a volume of
  // 2.
  auto seven = derive_buckets_from_minutes(cffex, kCffexIndex, 7, kMonday, std::nullopt);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->size(), 35u);
  EXPECT_EQ(seven->back().start_offset, 238);
  EXPECT_EQ(seven->back().t, bucket_cn(kMonday, 15, 0));
  EXPECT_EQ(seven->back().first_time, bucket_cn(kMonday, 14, 59));
  EXPECT_EQ(seven->back().volume, 2);
}

TEST(MinuteBucketing, BarTimesFromClockAndFromOwnBars) {
  // Bucket B = 240 of the night profile holds only 10:01..10:15: its time comes
  // from the clock of the segment holding B (11:15 on the trading day).
  std::vector<MinuteSample> early;
  // These bars are effective minutes 181 to 195, while the bucket runs to 240, beyond the 10:15 to
  // 10:30 break. Adding the missing 45 minutes to the 10:15 bar would give 11:00 and lose the
  // break.
  add_minutes(early, kMonday, 10, 0, 10, 15);
  auto r = derive_buckets_from_minutes(early, kNight2300, 60, kMonday, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(times_of(*r), (std::vector<std::int64_t>{bucket_cn(kMonday, 11, 15)}));

  // A night bucket ending after midnight takes its date from its own bars.
  const Date saturday = *make_date(2025, 11, 29);
  // The bars are effective minutes 210 and 225 of the bucket ending at 240, so the end is 30
  // minutes after 00:30. The trading day passed in is Monday, which by itself does not tell when
  // the previous trading day was.
  std::vector<MinuteSample> late{sample_bar(bucket_cn(saturday, 0, 30)), sample_bar(bucket_cn(saturday, 0, 45))};
  auto after_midnight = derive_buckets_from_minutes(late, kNight0100, 60, kMonday, std::nullopt);
  ASSERT_TRUE(after_midnight);
  EXPECT_EQ(times_of(*after_midnight), (std::vector<std::int64_t>{bucket_cn(saturday, 1, 0)}));

  // A bar stamped with seconds counts as its minute; its bar time has no seconds.
  std::vector<MinuteSample> seconds{sample_bar(bucket_cn(kMonday, 9, 31, 30))};
  // 09:31:30 is effective minute 1, so its bucket ends at minute 30, or 10:00. first_time still
  // keeps the bar's own stamp, seconds included.
  auto s = derive_buckets_from_minutes(seconds, kCffexIndex, 30, kMonday, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->front().t, bucket_cn(kMonday, 10, 0));
  EXPECT_EQ(s->front().first_time, bucket_cn(kMonday, 9, 31, 30));
}

TEST(MinuteBucketing, FirstListingDayAndRefusals) {
  std::vector<MinuteSample> first{sample_bar(bucket_cn(kMonday, 9, 1))};
  // The trading day equals the listing date, so the night segment is dropped and the day segments
  // start the effective axis. With the night counted, 09:01 would be minute 121 and start_offset
  // would be 120.
  auto listed = derive_buckets_from_minutes(first, kNight2300, 1, kMonday, kMonday);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().start_offset, 0);  // 09:01 is effective minute 1

  struct Case {
    const char* name;
    std::vector<MinuteSample> bars;
    const RuleProfile* p;
    std::optional<Date> listing;
    const char* code;
  };
  // A segment is open at its start and closed at its end, so 09:00 belongs to no minute although
  // 10:15 does. "same minute next day" has two different times that both land on effective minute
  // 5, and one minute may be filled only once.
  const Case cases[] = {
      {"night bar on listing day", {sample_bar(bucket_cn(kFriday, 21, 30))}, &kNight2300, kMonday, "derived_bar_outside_rule"},
      {"at segment start", {sample_bar(bucket_cn(kMonday, 9, 0))}, &kProductDay, std::nullopt, "derived_bar_outside_rule"},
      {"lunch", {sample_bar(bucket_cn(kMonday, 12, 0))}, &kProductDay, std::nullopt, "derived_bar_outside_rule"},
      {"same t", {sample_bar(bucket_cn(kMonday, 9, 5)), sample_bar(bucket_cn(kMonday, 9, 5))}, &kProductDay, std::nullopt,
       "derived_base_minute_duplicate"},
      {"same minute next day", {sample_bar(bucket_cn(kMonday, 9, 5)), sample_bar(bucket_cn(*make_date(2025, 12, 2), 9, 5))}, &kProductDay,
       std::nullopt, "derived_base_minute_duplicate"},
      {"empty profile", {sample_bar(bucket_cn(kMonday, 9, 5))}, nullptr, std::nullopt, "derived_rule_profile_empty"},
      {"previous-day clock", {sample_bar(bucket_cn(kMonday, 9, 5))},
       nullptr, std::nullopt, "derived_bucket_wall_day_missing"},
  };
  const RuleProfile empty = profile({});
  // Bucket of 09:05 ends in a later "previous_trading_day" segment: no date for its clock.
  const RuleProfile odd = profile({seg("09:00", "09:10"), seg("21:00", "23:00", "previous_trading_day", "night")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases without a profile use ones declared after the table, and the expected code
    // picks between them. A new case with a null profile and any code other than
    // "derived_rule_profile_empty" would run on odd.
    const RuleProfile* p = c.p ? c.p : (std::string(c.code) == "derived_rule_profile_empty" ? &empty : &odd);
    // With odd, 09:05 is minute 5 and its bucket ends at 60, inside the evening segment that
    // covers minutes 11 to 130. No bar lies in that segment to lend its date.
    auto r = derive_buckets_from_minutes(c.bars, *p, 60, kMonday, c.listing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  std::vector<MinuteSample> none;
  // The empty list is answered before the profile is looked at, so even a profile without segments
  // gives no error here.
  EXPECT_TRUE(derive_buckets_from_minutes(none, empty, 5, kMonday, std::nullopt).value().empty());

  // Out of order input is sorted.
  std::vector<MinuteSample> shuffled{sample_bar(bucket_cn(kMonday, 9, 3), 12), sample_bar(bucket_cn(kMonday, 9, 1), 11)};
  auto sorted = derive_buckets_from_minutes(shuffled, kProductDay, 5, kMonday, std::nullopt);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->front().open, 11);
  EXPECT_EQ(sorted->front().close, 12);
}

// A list wrong in two ways answers the fault met first in this order: equal
// times, then placing every bar, and only then the checks of each bucket.
TEST(MinuteBucketing, AListWrongTwiceAnswersTheEarlierCheck) {
  const RuleProfile bogus = profile({seg("09:00", "10:00"), seg("10:00", "11:00", "bogus")});
  // 09:05's bucket of 30 ends in the evening segment, which has no date for its clock.
  const RuleProfile evening =
      profile({seg("09:00", "09:10"), seg("21:00", "21:30", "previous_trading_day", "night"), seg("21:30", "23:00")});
  struct Case {
    const char* name;
    const RuleProfile* p;
    std::vector<std::pair<int, int>> clock;  // bars at these China clock times of the Monday
    std::uint16_t n;
    const char* code;
  };
  // On evening, whose segments end at minutes 10, 40 and 130, 09:05 falls in the bucket ending at
  // 30, in the undated evening segment. 21:45 is minute 55, in the next bucket. The last case
  // shows that the bucket fault is real when nothing comes before it; the case above it adds a
  // repeated time, which must win.
  const Case cases[] = {
      {"outside the rule, then one time twice", &kProductDay, {{8, 0}, {9, 5}, {9, 5}}, 30,
       "derived_base_minute_duplicate"},
      {"a bucket on an unknown wall day, then a bar outside", &bogus, {{9, 30}, {10, 30}, {12, 0}}, 60,
       "derived_bar_outside_rule"},
      {"a bucket with no date for its clock, then one time twice", &evening, {{9, 5}, {21, 45}, {21, 45}}, 30,
       "derived_base_minute_duplicate"},
      {"one fault alone", &evening, {{9, 5}, {21, 45}}, 30, "derived_bucket_wall_day_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MinuteSample> bars;
    for (auto [h, m] : c.clock) bars.push_back(sample_bar(bucket_cn(kMonday, h, m)));
    // The second pass turns the same list around, since the answer must depend on the order of the
    // checks and not on the order of the bars.
    for (bool reversed : {false, true}) {
      if (reversed) std::reverse(bars.begin(), bars.end());
      auto r = derive_buckets_from_minutes(bars, *c.p, c.n, kMonday, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
}

// Past 65,535 segments a bar still anchors its bucket in its own segment: 65,536
// overlapping copies of 08:00-08:01 hold no minute, and the last segment, on
// the previous day, can only give a bar time from its bar.
TEST(MinuteBucketing, ProfilesOfVeryManySegmentsPlaceBarsInTheirOwnSegment) {
  // Each copy adds one effective minute, so the night segment has index 65,536 and its bar is
  // minute 65,537. That index does not fit in 16 bits: cut to 16 bits it would read as 0, the bar
  // would seem to lie outside its bucket's end segment, and the bucket would have no date.
  std::vector<RuleSegment> segments(65536, seg("08:00", "08:01"));
  segments.push_back(seg("21:00", "21:01", "previous_trading_day", "night"));
  const RuleProfile many = profile(std::move(segments));
  std::vector<MinuteSample> bars{sample_bar(bucket_cn(kFriday, 21, 1))};
  auto r = derive_buckets_from_minutes(bars, many, 1, kMonday, std::nullopt);
  ASSERT_TRUE(r) << r.error().code;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().t, bucket_cn(kFriday, 21, 1));
}

TEST(MinuteBucketing, AggregationRule) {
  // The first and third bars have no volume but extreme prices, so any leak from them into open,
  // high, low or close is visible. Open interest follows another rule: it comes from the last bar,
  // traded or not, hence 3.0.
  std::vector<MinuteSample> bars{
      {bucket_cn(kMonday, 9, 1), 9, 99, 1, 10, 0, 1.0},
      {bucket_cn(kMonday, 9, 2), 11, 12, 10.5, 12, 5, 2.0},
      {bucket_cn(kMonday, 9, 3), 13, 50, 0.5, 13, 0, 3.0},
  };
  auto r = derive_buckets_from_minutes(bars, kProductDay, 5, kMonday, std::nullopt);
  ASSERT_TRUE(r);
  const auto& b = r->front();
  EXPECT_EQ(b.open, 11);
  EXPECT_EQ(b.high, 12);
  EXPECT_EQ(b.low, 10.5);
  EXPECT_EQ(b.close, 12);
  EXPECT_EQ(b.volume, 5);
  EXPECT_EQ(b.open_interest, 3.0);
  // When no bar of the bucket traded, the prices come from all its bars instead of staying empty.
  for (auto& x : bars) x.volume = 0;
  auto all = derive_buckets_from_minutes(bars, kProductDay, 5, kMonday, std::nullopt);
  EXPECT_EQ(all->front().open, 9);
  EXPECT_EQ(all->front().high, 99);
  EXPECT_EQ(all->front().low, 0.5);
  EXPECT_EQ(all->front().close, 13);

  // The daily fold follows the same rule: the untraded first row gives no price, and open interest
  // is the last row's 8. The time is the caller's 999, not the last row's 160.
  std::vector<SourceRow> rows{{100, 10, 10, 10, 10, 0, 7, 20251201}, {160, 11, 12, 10.5, 12, 5, 8, 20251201}};
  auto daily = aggregate_bucket_bar(rows, 999, 20251201);
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->open, 11);
  EXPECT_EQ(daily->volume, 5);
  EXPECT_EQ(daily->open_interest, 8);
  EXPECT_EQ(daily->t, 999);
  EXPECT_EQ(aggregate_bucket_bar({}, 0, 0).error().code, "derived_bucket_empty");
}

// Bucketing by placing every bar on its own (effective_minute), as the
// reference of the fast run: bars in bucket (k-1)N..kN, prices from bars with
// volume, stamped from the first bar in the bucket's end segment.
std::vector<DerivedBucketBar> place_each_bar(const std::vector<MinuteSample>& bars, const RuleProfile& p,
                                             std::uint16_t n) {
  // The bars must already be in time order, since nothing here sorts them, and the profile must
  // have segments, since the last one is read without a check.
  const auto clocks = build_clock_segments(p.segments).value();
  const std::int32_t total = clocks.back().offset_minutes + clocks.back().length_minutes;
  auto segment_of = [&](std::int32_t m) {
    for (std::size_t i = 0; i < clocks.size(); ++i)
      if (clocks[i].offset_minutes < m && m <= clocks[i].offset_minutes + clocks[i].length_minutes) return i;
    return clocks.size();
  };
  std::vector<DerivedBucketBar> out;
  std::int32_t end = 0;
  bool anchored = false;
  bool any = false;
  for (const auto& b : bars) {
    const std::int32_t m = effective_minute(b.t, clocks).value();
    // Effective minutes start at 1, so the first bar opens a bucket. Its end is m rounded up to a
    // multiple of n and cut at the session's total: with n = 60 and a total of 465, minute 430
    // rounds to 480 and is cut to 465.
    if (m > end) {
      end = std::min<std::int32_t>((m + n - 1) / n * n, total);
      // Taking one from end keeps a full bucket in its own slot: end 60 gives offset 0, not 60,
      // and the cut end 465 gives 420. A time of 0 marks a bucket that has found no anchor yet,
      // and the infinities let the first traded bar set high and low.
      out.push_back(DerivedBucketBar{b.t, n * ((end - 1) / n), 0, 0, -INFINITY, INFINITY, 0, 0, std::nullopt});
      anchored = any = false;
    }
    DerivedBucketBar& o = out.back();
    // Clock distance equals effective distance only inside one segment. With n = 60 on kNight0100,
    // the bucket ending at 360 starts with 10:01, before the break, so it waits for a bar after
    // 10:30: 10:31 is minute 316, and 44 minutes more give 11:15.
    if (!anchored && segment_of(m) == segment_of(end)) {
      anchored = true;
      o.t = b.t - ((b.t % 60) + 60) % 60 + static_cast<std::int64_t>(end - m) * 60;
    }
    if (b.volume > 0) {
      if (!any) o.open = b.open;
      any = true;
      o.close = b.close;
      o.high = std::max(o.high, b.high);
      o.low = std::min(o.low, b.low);
    }
    o.volume += b.volume;
  }
  return out;
}

TEST(MinuteBucketing, MinuteRunsMatchPlacingEveryBar) {
  // Whole sessions, then random gaps and odd seconds, across midnight too.
  std::vector<MinuteSample> night;
  add_minutes(night, kFriday, 21, 0, 23, 59);
  add_minutes(night, *make_date(2025, 11, 29), 0, 0, 1, 0);
  add_minutes(night, kMonday, 9, 0, 10, 15);
  add_minutes(night, kMonday, 10, 30, 11, 30);
  add_minutes(night, kMonday, 13, 30, 15, 0);
  // The seed is fixed, so a failing round can be run again with the same bars. The unsigned
  // arithmetic wraps by definition, and the shift keeps the upper bits, which vary better than the
  // low ones in this kind of generator.
  std::uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (auto& b : night) {
    b.high = b.close + static_cast<double>(next() % 100) / 100;
    b.low = b.close - static_cast<double>(next() % 100) / 100;
    // About a quarter of the bars get volume 0, so buckets mix traded and untraded bars, and with
    // n = 1 some have no trade at all.
    b.volume = static_cast<double>(next() % 4);
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<MinuteSample> bars;
    for (const auto& b : night) {
      // Round 0 runs the list unchanged. Later rounds drop about one bar in seven and move about
      // one in eleven by 1 to 59 seconds, which keeps it in its minute and before the next bar.
      if (round > 0 && next() % 7 == 0) continue;
      bars.push_back(b);
      if (round > 0 && next() % 11 == 0) bars.back().t += static_cast<std::int64_t>(next() % 59) + 1;
    }
    for (std::uint16_t n : {std::uint16_t{1}, std::uint16_t{5}, std::uint16_t{15}, std::uint16_t{60}}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n);
      auto got = derive_buckets_from_minutes(bars, kNight0100, n, kMonday, std::nullopt);
      ASSERT_TRUE(got) << got.error().code;
      const auto want = place_each_bar(bars, kNight0100, n);
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& g = (*got)[i];
        const auto& w = want[i];
        if (w.t != 0) {  // unanchored ends come from the rule clock
          EXPECT_EQ(g.t, w.t) << i;
        }
        EXPECT_EQ(g.first_time, w.first_time) << i;
        EXPECT_EQ(g.start_offset, w.start_offset) << i;
        EXPECT_EQ(g.volume, w.volume) << i;
        // place_each_bar has no fallback for a bucket without volume and leaves its high and low
        // infinite, so prices are compared only where something traded.
        if (w.volume > 0) {
          EXPECT_EQ(g.open, w.open) << i;
          EXPECT_EQ(g.high, w.high) << i;
          EXPECT_EQ(g.low, w.low) << i;
          EXPECT_EQ(g.close, w.close) << i;
        }
      }
    }
  }
}

TEST(MinuteBucketing, AppendsDaysToOneBufferAndLeavesItOnFailure) {
  std::vector<MinuteSample> monday, friday;
  add_minutes(monday, kMonday, 9, 30, 11, 30);
  add_minutes(monday, kMonday, 13, 0, 15, 0);
  add_minutes(friday, kFriday, 9, 30, 11, 30);
  std::vector<DerivedBucketBar> out;
  ASSERT_TRUE(append_buckets_from_minutes(friday, kCffexIndex, 30, kFriday, std::nullopt, out));
  // Friday has its morning alone, which makes 4 buckets; Monday adds 8 more behind them, so the
  // first call's bars must survive the second.
  const std::size_t after_friday = out.size();
  ASSERT_TRUE(append_buckets_from_minutes(monday, kCffexIndex, 30, kMonday, std::nullopt, out));
  const auto alone = derive_buckets_from_minutes(monday, kCffexIndex, 30, kMonday, std::nullopt).value();
  ASSERT_EQ(out.size(), after_friday + alone.size());
  EXPECT_EQ(out[after_friday].t, alone.front().t);
  EXPECT_EQ(out.back().t, alone.back().t);
  // A bar outside the rule fails the day and leaves the buffer as it was.
  std::vector<MinuteSample> bad = monday;
  // The 240 good bars before 16:00 would fill 8 buckets, so a day written to the buffer before it
  // was fully checked would change the size.
  bad.push_back(sample_bar(bucket_cn(kMonday, 16, 0)));
  const auto result = append_buckets_from_minutes(bad, kCffexIndex, 30, kMonday, std::nullopt, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "derived_bar_outside_rule");
  EXPECT_EQ(out.size(), after_friday + alone.size());
}

// The bucketer keeps one profile's table across days: the same bars as a call
// per day, the first listing day included, and a bad profile refused per day.
TEST(MinuteBucketing, BucketerAnswersAsTheCallPerDay) {
  std::vector<MinuteSample> night_monday, monday;
  add_minutes(night_monday, kFriday, 21, 0, 23, 0);
  add_minutes(monday, kMonday, 9, 0, 10, 15);
  add_minutes(monday, kMonday, 13, 30, 15, 0);
  night_monday.insert(night_monday.end(), monday.begin(), monday.end());
  const Date tuesday = *make_date(2025, 12, 2);
  std::vector<MinuteSample> tuesday_bars;
  add_minutes(tuesday_bars, tuesday, 9, 0, 10, 15);
  struct Day {
    const std::vector<MinuteSample>* bars;
    Date day;
    std::optional<Date> listing;
  };
  // The order matters for one shared bucketer: a full night, then a listing day placed without the
  // night, then a Tuesday after the listing with the night counted again. 09:01 starts at offset 0
  // on the listing day and at 120 on Tuesday for all three n, so a choice carried over between
  // days would show in start_offset.
  const Day days[] = {{&night_monday, kMonday, std::nullopt}, {&monday, kMonday, kMonday},
                      {&tuesday_bars, tuesday, kMonday}};
  const MinuteBucketer bucketer(kNight2300);
  for (std::uint16_t n : {std::uint16_t{1}, std::uint16_t{15}, std::uint16_t{60}}) {
    std::vector<DerivedBucketBar> got, want;
    for (const Day& d : days) {
      ASSERT_TRUE(bucketer.append(*d.bars, n, d.day, d.listing, got));
      ASSERT_TRUE(append_buckets_from_minutes(*d.bars, kNight2300, n, d.day, d.listing, want));
    }
    ASSERT_EQ(times_of(got), times_of(want)) << n;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].start_offset, want[i].start_offset);
      EXPECT_EQ(got[i].close, want[i].close);
    }
  }
  // The night bar is outside the rule on the listing day alone.
  std::vector<DerivedBucketBar> out;
  EXPECT_EQ(bucketer.append(night_monday, 15, kMonday, kMonday, out).error().code, "derived_bar_outside_rule");
  EXPECT_TRUE(out.empty());

  // A night segment that does not build leaves the listing day, placed by
  // the day's own segments, to answer as the call per day does.
  const RuleProfile bad_night = profile({seg("21:00", "25:00", "previous_trading_day", "night"), seg("09:00", "10:15")});
  std::vector<MinuteSample> morning;
  add_minutes(morning, kMonday, 9, 0, 10, 15);
  const MinuteBucketer night_bucketer(bad_night);
  std::vector<DerivedBucketBar> listed, listed_alone;
  ASSERT_TRUE(append_buckets_from_minutes(morning, bad_night, 15, kMonday, kMonday, listed_alone));
  ASSERT_TRUE(night_bucketer.append(morning, 15, kMonday, kMonday, listed));
  EXPECT_EQ(times_of(listed), times_of(listed_alone));
  // Without a listing date the night segment is needed again, and its end at 25:00 is refused.
  EXPECT_EQ(night_bucketer.append(morning, 15, kMonday, std::nullopt, out).error().code, "derived_rule_clock_invalid");

  // Construction itself reports nothing; the error comes with each day that has bars, while an
  // empty day still succeeds. The listing day is no way out here, because the faulty segment
  // belongs to the day and stays in use.
  const MinuteBucketer bad(profile({seg("09:00", "25:00")}));
  EXPECT_TRUE(bad.append({}, 5, kMonday, std::nullopt, out));
  EXPECT_EQ(bad.append(monday, 5, kMonday, std::nullopt, out).error().code, "derived_rule_clock_invalid");
  EXPECT_EQ(bad.append(monday, 5, kMonday, kMonday, out).error().code, "derived_rule_clock_invalid");
}

TEST(MinuteBucketing, DailyCloseAndAssignments) {
  // The night segment plays no part in the close, so a profile with nothing but a night has none
  // and is refused. An end at 24:00 becomes 00:00 of December 2.
  EXPECT_EQ(daily_close_timestamp(kNight2300.segments, kMonday).value(), bucket_cn(kMonday, 15, 0));
  const RuleProfile midnight = profile({seg("20:00", "24:00")});
  EXPECT_EQ(daily_close_timestamp(midnight.segments, kMonday).value(), bucket_cn(*make_date(2025, 12, 2), 0, 0));
  const RuleProfile night_only = profile({seg("21:00", "23:00", "previous_trading_day", "night")});
  EXPECT_EQ(daily_close_timestamp(night_only.segments, kMonday).error().code, "derived_daily_close_rule_missing");

  const std::vector<RuleAssignment> assignments{{"a", "2025-01-01", std::nullopt, {"XSGE:RB"}},
                                                {"b", "2025-01-01", std::nullopt, {"XSGE:CU"}},
                                                {"b", "2025-01-01", std::nullopt, {"XSGE:RB"}}};
  std::size_t pos = 0;
  // The assignment inside the call sets the start to index 1 and passes pos itself, which the
  // search then moves.
  EXPECT_FALSE(find_rule_assignment(assignments, pos = 1, "b", "XSGE:ZZ"));
  pos = 0;
  // Both the profile and the key must match: index 0 has the key under another profile, and index
  // 1 has the profile with another key. Index 2 fits, so pos ends at 3, ready for a further
  // search.
  auto found = find_rule_assignment(assignments, pos, "b", "XSGE:RB");
  ASSERT_TRUE(found);
  EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace cme
