/*
 * Checks how bar rows become history candidates: reading rows from a capabilities reply, choosing
 * a shadow source, sizing daily requests, then building, resampling, overlaying and adding
 * turnover to candidates. Small builders make rows and queries around one fixed day, and the clock
 * is passed in as `now`, so results do not depend on when the tests run. Most tests walk a table
 * of cases and print the case's name or query on failure. The candidate builder is also compared,
 * bit for bit, with a slower reference in this file that runs the same stages one at a time.
 */
#include "backend/history/history_candidates.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ashare_period/ashare_period.hpp"
#include "support/test_paths.hpp"
#include "backend/history/history_validation.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Four equal prices are the shape drop_trailing_flat_rows looks for; whether the row then goes
// depends on its volume and amount.
NativeBarRow flat(int64_t t, double price, double volume, std::optional<double> amount) {
  return {t, price, price, price, price, volume, amount};
}

// A row is kept when it is an object with an integer `t`. Of the five elements, the times 1.5 and
// "120" and the bare string are passed over, leaving 60 and 180. A field that is not a number,
// such as the amount "x", becomes absent without costing the row.
TEST(NativeBars, RowsReadFromTheAnswer) {
  json reply = {{"detail",
                 {{"native_history_bars",
                   json::array({{{"t", 60}, {"o", 1}, {"h", 2.5}, {"l", 0.5}, {"c", 2}, {"v", 10}, {"a", "x"}},
                                {{"t", 1.5}, {"o", 1}},
                                {{"t", "120"}},
                                "row",
                                {{"t", 180}}})},
                  {"latest_day_bars", json::object()}}}};
  auto rows = capability_native_bars(reply, "native_history_bars");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (NativeBarRow{60, 1.0, 2.5, 0.5, 2.0, 10.0, std::nullopt}));
  // A row with a time alone survives the trailing-row cut too, since a flat row needs all four
  // prices and a volume.
  EXPECT_EQ(rows[1], (NativeBarRow{180}));
  // A member that is not an array, or a reply without `detail`, gives no rows instead of an error.
  EXPECT_TRUE(capability_native_bars(reply, "latest_day_bars").empty());
  EXPECT_TRUE(capability_native_bars({{"s", "error"}, {"errmsg", "x"}}, "latest_day_bars").empty());
}

// The cut walks back from the last row and stops at the first one that is not flat, so flat rows
// earlier in the list stay. Flat means four present and equal prices, a volume that is present and
// zero, and an amount that is absent or below 1 in size.
TEST(NativeBars, TrailingFlatRowsDropped) {
  struct Case {
    const char* name;
    std::vector<NativeBarRow> rows;
    size_t kept;
  } cases[] = {
      {"two flat zero-volume rows with a small amount go",
       {{60, 9.0, 11.0, 8.0, 10.0, 5.0, 50.0}, flat(120, 10, 0, 0.5), flat(180, 10, 0, 0.5)}, 1},
      {"a flat row before a normal one stays", {flat(60, 10, 0, 0.5), {120, 9.0, 11.0, 8.0, 10.0, 5.0, 50.0}}, 2},
      {"a trailing flat row with amount 2 stays", {{60, 9.0, 11.0, 8.0, 10.0, 5.0, 50.0}, flat(120, 10, 0, 2)}, 2},
      {"no amount counts as small", {flat(60, 10, 0, std::nullopt)}, 0},
      {"a volume stays", {flat(60, 10, 1, std::nullopt)}, 1},
      {"a missing price stays", {{60, std::nullopt, 10.0, 10.0, 10.0, 0.0, std::nullopt}}, 1},
  };
  for (auto& c : cases) {
    // Shortens the case's own rows in place, so the loop takes the cases by non-const reference.
    drop_trailing_flat_rows(c.rows);
    EXPECT_EQ(c.rows.size(), c.kept) << c.name;
  }
}

// The rows are out of order on purpose: the expected 100 is the earliest time, not the first in
// the list. The type matches "futures" in either case but not "future", and the exhausted flag
// must be a real boolean, as the string "true" does not count.
TEST(NativeBars, ExhaustedHistory) {
  std::vector<NativeBarRow> rows = {{300}, {100}, {200}};
  struct Case {
    json pytdx;
    std::optional<int64_t> expect;
  } cases[] = {
      {{{"instrument_type", "FUTURES"}}, 100},
      {{{"instrument_type", "future"}}, std::nullopt},
      {{{"native_history_source_exhausted", true}}, 100},
      {{{"native_history_source_exhausted", "true"}}, std::nullopt},
      {{{"native_history_source_exhausted", false}, {"instrument_type", "stock"}}, std::nullopt},
      {"not an object", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_history_exhausted_from({{"pytdx", c.pytdx}}, rows), c.expect) << c.pytdx;
  // Even a futures answer gives no time when there are no rows to take it from.
  EXPECT_EQ(native_history_exhausted_from({{"pytdx", {{"instrument_type", "futures"}}}}, {}), std::nullopt);
  EXPECT_EQ(native_history_exhausted_from(json::object(), rows), std::nullopt);
}

// The value is URL-decoded and trimmed before matching: `+` becomes a space and `%C2%A0` a
// no-break space, and both are removed. Matching is case-sensitive, the first of repeated
// parameters wins, and an unknown, empty or absent value falls back to primary.
TEST(NativeBars, ShadowSourceModes) {
  struct Case {
    const char* query;
    ShadowSourceMode mode;
  } cases[] = {
      {"inproc_shadow_source=pytdx", ShadowSourceMode::pytdx_sidecar},
      {"inproc_shadow_source=pytdx-sidecar", ShadowSourceMode::pytdx_sidecar},
      {"inproc_shadow_source=+pytdx_sidecar%C2%A0", ShadowSourceMode::pytdx_sidecar},
      {"inproc_shadow_source=server", ShadowSourceMode::server_package},
      {"inproc_shadow_source=server-package&inproc_shadow_source=pytdx", ShadowSourceMode::server_package},
      {"inproc_shadow_source=Server", ShadowSourceMode::primary},
      {"inproc_shadow_source=", ShadowSourceMode::primary},
      {"symbol=600000", ShadowSourceMode::primary},
  };
  for (const auto& c : cases) EXPECT_EQ(shadow_source_mode(c.query), c.mode) << c.query;
  EXPECT_EQ(shadow_source_mode_text(ShadowSourceMode::server_package), "server_package");
}

// Four bars with times 300, 100, 100, 200 become three. The two bars at 100 differ in volume,
// which shows which one survived.
TEST(NativeBars, Ordering) {
  std::vector<HistoryBar> bars(4);
  bars[0].t = 300;
  bars[1].t = 100;
  bars[1].volume = 1;
  bars[2].t = 100;
  bars[2].volume = 2;
  bars[3].t = 200;
  sort_dedup_bars(bars);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].volume, 1);  // the first of equal times is kept
  EXPECT_EQ(bars[2].t, 300);
  // Days are rounded down, not towards zero: one second before the epoch is day -1, while 86399 is
  // still day 0.
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(86399), 0);
}

// Turns a countback in the requested resolution into the number of daily bars to ask for. A
// current-interval request gets a small allowance, while other requests follow the larger planned
// sizes checked further down.
TEST(NativeBars, ShadowDailyCountback) {
  auto make = [](std::string resolution, int64_t countback, std::string raw) {
    HistoryQuery q;
    q.resolution = std::move(resolution);
    q.countback = countback;
    q.raw_query = std::move(raw);
    return q;
  };
  // This mode in the raw query selects the small allowance; the planned cases leave the raw query
  // empty.
  const std::string current = "orv_request_mode=interval_current";
  struct Case {
    HistoryQuery query;
    int64_t expect;
  } cases[] = {
      {make("1W", 2, current), 20},      {make("W", 2, current), 20},      {make("M", 2, current), 69},
      {make("3M", 1, current), 89},      {make("12M", 1, current), 275},   {make("2W", 3, current), 40},
      {make("6M", 1, current), 161},     {make("5D", 2, current), 17},     {make("0D", 2, current), 9},
      {make("1W", 0, current), 15},      {make("15", 4, current), 4},
  };
  // The weekly values fit five daily bars a week plus ten: "1W" x 2 gives 2 x 5 + 10 = 20 and "2W"
  // x 3 gives 6 x 5 + 10 = 40. A countback of 0 counts as one, giving 15. The day values fit a
  // margin of seven, with "0D" taken as one day: 2 x 1 + 7 = 9. The minute resolution "15" keeps
  // its countback of 4.
  for (const auto& c : cases)
    EXPECT_EQ(shadow_daily_countback(c.query, 0), c.expect) << c.query.resolution << " " << c.query.countback;
  // Otherwise the plan's base countback for c = the effective countback (at
  // least 120 for "1W"): at least 800 (weekly) or 1,200 (monthly) daily bars,
  // c x 7 + 120 or c x 31 + 260 (c x 366 + 260 for "12M") above that, at
  // most 9,600; no plan keeps the allowance.
  const Case planned[] = {
      {make("1W", 50, ""), 960},     {make("1W", 200, ""), 1520},  {make("W", 2000, ""), 9600},
      {make("1M", 100, ""), 3360},   {make("M", 10, ""), 1200},    {make("12M", 30, ""), 9600},
      {make("bogus", 50, ""), 50},
  };
  // "1W" x 50 is raised to 120 first, so 120 x 7 + 120 = 960. "12M" x 30 would be 30 x 366 + 260 =
  // 11,240 and is held at 9,600. "bogus" has no plan and keeps 50.
  for (const auto& c : planned)
    EXPECT_EQ(shadow_daily_countback(c.query, 0), c.expect) << c.query.resolution << " " << c.query.countback;
}

// Seconds in a day; bar times in these tests are Unix seconds.
constexpr int64_t kCandidateDay = 86400;
constexpr int64_t kD = 1797292800;  // 2026-12-15 00:00 UTC, a Tuesday

// High and low lie one either side of the price, so such a row is not flat whatever its volume.
NativeBarRow priced(int64_t t, double price, double volume = 100) { return {t, price, price + 1, price - 1, price, volume, 1000.0}; }

// With `from` and `to` at 0 the query names no range, and the countback decides how many of the
// latest bars are wanted.
HistoryQuery candidate_query(std::string resolution, int64_t countback, std::string price_mode = "unadjusted") {
  HistoryQuery q;
  q.symbol = "600000";
  q.resolution = std::move(resolution);
  q.price_mode = std::move(price_mode);
  q.from = 0;
  q.to = 0;
  q.countback = countback;
  return q;
}

// One row per calendar day, weekends included, in rising order.
std::vector<NativeBarRow> daily_rows(int64_t first_day, int n, double price = 10) {
  std::vector<NativeBarRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back(priced(first_day + i * kCandidateDay, price));
  return rows;
}

// The eight distinct days are cut to the last five, so the first bar kept is day 3 counted from 0.
// `parsed_rows` reports the five bars served, not the nine rows given.
TEST(SidecarCandidates, NativeHistoryWindowAdjustmentAndCoverage) {
  const int64_t now = kD + 30 * kCandidateDay;
  auto rows = daily_rows(kD, 8);
  rows.push_back(rows[2]);  // a duplicate time
  HistoryCandidate plain = sidecar_native_history_candidate(candidate_query("1D", 5), rows, {}, std::nullopt, now);
  ASSERT_FALSE(plain.error.has_value()) << *plain.error;
  EXPECT_EQ(plain.label, "pytdx_sidecar_native_history");
  ASSERT_EQ(plain.bars.size(), 5u);
  EXPECT_EQ(plain.bars.front().t, kD + 3 * kCandidateDay);
  EXPECT_EQ(plain.parsed_rows, 5u);
  EXPECT_TRUE(candidate_report(plain).is_object());

  // The event falls on day 5 with a factor of 2, so day 3 closes at 10 / 2 = 5 while day 5 keeps
  // 10. The label gains its suffix from the price mode.
  std::vector<AshareQfqEvent> events = {{kD + 5 * kCandidateDay, 2.0, 0.0}};
  HistoryCandidate adjusted = sidecar_native_history_candidate(candidate_query("1D", 5, "qfq"), rows, events, std::nullopt, now);
  EXPECT_EQ(adjusted.label, "pytdx_sidecar_native_history_qfq_shadow");
  ASSERT_EQ(adjusted.bars.size(), 5u);
  EXPECT_EQ(adjusted.bars[0].close, 5.0);   // before the ex-date
  EXPECT_EQ(adjusted.bars[2].close, 10.0);  // on and after it

  HistoryCandidate empty = sidecar_native_history_candidate(candidate_query("1D", 5), {}, {}, std::nullopt, now);
  EXPECT_EQ(empty.label, "pytdx_sidecar_native_history");
  EXPECT_EQ(empty.error, "pytdx_sidecar_empty");

  // Three rows cannot fill a countback of five, and the error names both numbers.
  auto few = daily_rows(kD, 3);
  HistoryCandidate short_series = sidecar_native_history_candidate(candidate_query("1D", 5), few, {}, std::nullopt, now);
  EXPECT_EQ(short_series.label, "pytdx_sidecar_native_history");
  EXPECT_EQ(short_series.error, "pytdx_sidecar_native_history_insufficient_coverage: rows=3 required=5");
  // The same three rows are accepted once the listing time shows that there is no earlier history
  // to ask for.
  HistoryCandidate listed = sidecar_native_history_candidate(candidate_query("1D", 5), few, {}, kD - kCandidateDay, now);
  EXPECT_FALSE(listed.error.has_value());
  EXPECT_EQ(listed.bars.size(), 3u);
}

// The steps of the native candidate, one after the other over all the bars.
HistoryCandidate native_candidate_step_by_step(const HistoryQuery& q, const std::vector<NativeBarRow>& rows,
                                               const std::vector<AshareQfqEvent>& events,
                                               std::optional<int64_t> listing, int64_t now) {
  // Serves as the reference for OneSweepEqualsTheStepsInTurn, so the order of steps here is what
  // the single sweep has to reproduce.
  const std::string label = "pytdx_sidecar_native_history";
  if (rows.empty()) return failed_candidate(label, "pytdx_sidecar_empty");
  std::vector<HistoryBar> bars = native_rows_bars(rows);
  for (auto& bar : bars) repair_bar_extremes(bar);
  // Retiming comes before the sort because it can change bar times, and with them the order and
  // the duplicates.
  retime_live_minute_bars(bars, q, now);
  sort_dedup_bars(bars);
  // Both are taken after duplicates are gone and before the window is cut: the coverage check
  // judges the whole series, and `bars` is moved away below.
  const int64_t first = bars.front().t;
  const size_t total = bars.size();
  const bool forward = is_forward_adjusted_mode(q.price_mode);
  // Adjusts the full series before the window is selected, so the window is cut from prices that
  // are already adjusted.
  if (forward) apply_forward_adjustment(bars, events);
  WindowResult result =
      check_window_coverage(select_history_window(std::move(bars), q, now), true, first, total, q, label, listing, now);
  // A failure carries the bare label, even for a forward-adjusted query; the suffix is added to
  // served candidates alone.
  if (!result.served()) return failed_candidate(label, *result.failure);
  return served_window_candidate(forward ? label + "_qfq_shadow" : label, std::move(result), q, now);
}

// The candidate built in one sweep (fill, repair and rounding together, the
// sort skipped for rising times) is the one the steps give one after the
// other: rising, unordered and repeated times, repairable and huge prices,
// live minute times, forward adjustment and windows that cut both ends.
TEST(SidecarCandidates, OneSweepEqualsTheStepsInTurn) {
  // 90 minutes past 00:00 UTC is 01:30 UTC, which is 09:30 at UTC+8.
  const int64_t minute = kD + 90 * 60;  // 09:30 Beijing
  std::vector<NativeBarRow> rising, shuffled;
  // Puts 240 one-minute rows on each day, so 600 rows fill two days and half of a third. Row 500
  // lands on the third day (500 / 240 = 2) at minute 20, and as a multiple of five its price is
  // raised by 3e11. The differing strides of 5, 7 and 11 make huge prices, low highs and missing
  // amounts meet in varied combinations.
  for (int i = 0; i < 600; ++i) {
    const double p = 10 + (i % 37) * 0.013 + (i % 5 == 0 ? 3e11 : 0);
    NativeBarRow r = priced(minute + (i % 240) * 60 + (i / 240) * kCandidateDay, p, 100.5 * i);
    if (i % 7 == 0) r.h = p - 0.01;  // repaired: high below the close by a rounding gap
    if (i % 11 == 0) r.a.reset();
    rising.push_back(r);
  }
  shuffled = rising;
  // One swap is enough to break the rising order, so the sort cannot be skipped for this list.
  std::swap(shuffled[10], shuffled[400]);
  shuffled.push_back(shuffled[20]);  // a repeated time
  // The event starts the second day, so forward adjustment changes the first day's bars and leaves
  // the later ones.
  const std::vector<AshareQfqEvent> events = {{minute + kCandidateDay, 2.0, 0.1}};
  const auto query = [](std::string res, int64_t from, int64_t to, int64_t countback, std::string mode) {
    HistoryQuery q = candidate_query(std::move(res), countback, std::move(mode));
    q.from = from, q.to = to;
    return q;
  };
  const int64_t historical_now = kD + 400 * kCandidateDay;
  struct Case {
    const char* name;
    HistoryQuery q;
    int64_t now;
    std::optional<int64_t> listing;
    bool served;
  };
  // This range spans all 600 rows. The first two cases share it and differ in the listing time
  // alone, which decides between served and refused.
  const HistoryQuery whole = query("1", minute - 60, minute + 3 * kCandidateDay, 600, "unadjusted");
  const HistoryQuery whole_adjusted = query("1", minute - 60, minute + 3 * kCandidateDay, 600, "qfq");
  const Case cases[] = {
      {"historical, listed at the first bar (next time)", whole, historical_now, minute - 60, true},
      {"historical, short of the countback floor", whole, historical_now, std::nullopt, false},
      {"historical, cut at both ends", query("1", minute + 100 * 60, minute + kCandidateDay + 30 * 60, 50, "unadjusted"),
       historical_now, std::nullopt, true},
      {"countback reaching before from", query("1", minute + kCandidateDay, minute + 2 * kCandidateDay, 5000, "unadjusted"),
       historical_now, std::nullopt, true},
      {"forward adjusted", whole_adjusted, historical_now, minute - 60, true},
      {"live minute times", query("1", 0, 0, 300, "unadjusted"), minute + 2 * kCandidateDay + 6 * 3600, std::nullopt, true},
      {"live and adjusted", query("1", 0, 0, 300, "qfq"), minute + 2 * kCandidateDay + 6 * 3600, std::nullopt, true},
  };
  // Compares the bytes of each double, not its value: `==` would accept 0.0 for -0.0 and reject a
  // NaN against itself. An absent field equals only another absent one.
  const auto same_bars = [](const std::vector<HistoryBar>& a, const std::vector<HistoryBar>& b) {
    if (a.size() != b.size()) return false;
    const auto same = [](const std::optional<double>& x, const std::optional<double>& y) {
      return x.has_value() == y.has_value() && (!x || std::memcmp(&*x, &*y, sizeof(double)) == 0);
    };
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].t != b[i].t || !same(a[i].open, b[i].open) || !same(a[i].high, b[i].high) ||
          !same(a[i].low, b[i].low) || !same(a[i].close, b[i].close) || !same(a[i].volume, b[i].volume) ||
          !same(a[i].amount, b[i].amount) || !same(a[i].turnover, b[i].turnover))
        return false;
    return true;
  };
  for (const auto& c : cases) {
    // Each case runs on both lists, covering the path for rising times and the one that has to
    // sort and drop a repeat.
    for (const auto* rows : {&rising, &shuffled}) {
      const HistoryCandidate got = sidecar_native_history_candidate(c.q, *rows, events, c.listing, c.now);
      const HistoryCandidate want = native_candidate_step_by_step(c.q, *rows, events, c.listing, c.now);
      EXPECT_EQ(got.label, want.label) << c.name;
      EXPECT_EQ(got.error, want.error) << c.name;
      // Without this check, two candidates that failed in the same way would pass as equal and the
      // case would prove nothing about bars.
      EXPECT_EQ(!got.error && !got.bars.empty(), c.served) << c.name << ": " << got.error.value_or("no bars");
      EXPECT_TRUE(same_bars(got.bars, want.bars)) << c.name;
      EXPECT_EQ(candidate_report(got), candidate_report(want)) << c.name;
      // Turnover and its rounding in one sweep, as the rewrite of the steps gives.
      const std::vector<OutstandingSharePoint> shares = {{day_number(minute) + 1, 3.3e9}};
      // The share count takes effect on the second day, so first-day bars must come back without a
      // turnover from it.
      HistoryCandidate turned = apply_outstanding_share_turnover(got, c.q, shares, c.now);
      HistoryCandidate expected = want;
      // A candidate with an error or no bars gets no turnover, so there is nothing to rewrite and
      // the comparison ends here.
      if (want.error || want.bars.empty()) {
        EXPECT_TRUE(same_bars(turned.bars, want.bars)) << c.name;  // returned as it came
        continue;
      }
      // Turnover is a percentage of outstanding shares: row 300 has volume 100.5 x 300 = 30,150,
      // giving 30,150 / 3.3e9 x 100, about 0.00091. The condition tests whether a volume is
      // present, so a volume of zero gives a turnover of zero.
      for (auto& bar : expected.bars)
        if (day_number(bar.t) >= shares[0].day)
          bar.turnover = bar.volume ? std::optional(*bar.volume / 3.3e9 * 100.0) : std::nullopt;
      // Serving the bars again builds a new report, so the next time is carried over from the
      // first result; the reports are compared as well.
      WindowResult rewrite;
      rewrite.bars = expected.bars;
      rewrite.next_time = candidate_next_time(want);
      expected = served_window_candidate(want.label, std::move(rewrite), c.q, c.now, true);
      EXPECT_TRUE(same_bars(turned.bars, expected.bars)) << c.name;
      EXPECT_EQ(candidate_report(turned), candidate_report(expected)) << c.name;
    }
  }
}

// The label records the resolution of the rows used as the base and whether the prices were
// adjusted. "qfq" appears in it even though no events are passed.
TEST(SidecarCandidates, ResampledLabelsAndIndexRowsAtDayStart) {
  const int64_t now = kD + 400 * kCandidateDay;
  auto daily = daily_rows(kD - 60 * kCandidateDay, 60);
  // One day before the first daily row.
  const int64_t listing = kD - 61 * kCandidateDay;
  struct Case {
    HistoryQuery query;
    std::string base;
    std::string label;
  } cases[] = {
      {candidate_query("1W", 5), "1D", "pytdx_sidecar_native_history_daily_resampled_shadow"},
      {candidate_query("1W", 5, "qfq"), "1D", "pytdx_sidecar_native_history_daily_qfq_resampled_shadow"},
  };
  for (const auto& c : cases) {
    HistoryCandidate out = sidecar_resampled_candidate(c.query, c.base, daily, {}, listing, now);
    EXPECT_FALSE(out.error.has_value()) << c.label << ": " << out.error.value_or("");
    EXPECT_EQ(out.label, c.label);
    EXPECT_FALSE(out.bars.empty()) << c.label;
  }
  // Weekly index rows at 15:00 China time are moved to 00:00 UTC of their date.
  std::vector<NativeBarRow> weekly;
  // The first row is Friday, three days after the Tuesday `kD`, and 25200 seconds is 07:00 UTC, or
  // 15:00 in China. Each row is a week after the last, so every expected bar time is a whole
  // multiple of 86400.
  for (int i = 0; i < 6; ++i) weekly.push_back(priced(kD + 3 * kCandidateDay + i * 7 * kCandidateDay + 25200, 10));
  HistoryCandidate out = sidecar_resampled_candidate(candidate_query("1W", 5), "1W", weekly, {}, kD, now);
  EXPECT_FALSE(out.error.has_value()) << out.error.value_or("");
  EXPECT_EQ(out.label, "pytdx_sidecar_native_history_weekly_resampled_shadow");
  for (const auto& bar : out.bars) EXPECT_EQ(bar.t % kCandidateDay, 0) << bar.t;
  // The same weekly rows are passed with "1M" as their base: the label follows the base named by
  // the caller, not the spacing of the rows.
  HistoryCandidate monthly = sidecar_resampled_candidate(candidate_query("1M", 5), "1M", weekly, {}, kD, now);
  EXPECT_EQ(monthly.label, "pytdx_sidecar_native_history_monthly_resampled_shadow") << monthly.error.value_or("");
  EXPECT_EQ(sidecar_resampled_candidate(candidate_query("1W", 5), "1D", {}, {}, kD, now).error, "pytdx_sidecar_empty");
}

// The overlay replaces the candidate's bars of the latest day with fresher rows. Old bars are
// priced 10 and new ones 11, so the close tells where each output bar came from.
TEST(SidecarCandidates, LatestDayOverlay) {
  const int64_t bj = 8 * 3600;
  // Converts a Beijing clock time on a day to UTC seconds: 09:35 on `kD` is `kD` + 34,500 - 28,800
  // = `kD` + 5,700.
  auto at = [&](int64_t day, int h, int m) { return day + h * 3600 + m * 60 - bj; };
  const int64_t now = at(kD, 15, 30);
  HistoryCandidate candidate;
  candidate.label = "pytdx_sidecar_native_history";
  for (int64_t t : {at(kD - kCandidateDay, 9, 35), at(kD - kCandidateDay, 9, 40), at(kD - kCandidateDay, 15, 0), at(kD, 9, 35), at(kD, 14, 55)}) {
    HistoryBar b = native_row_bar(priced(t, 10));
    candidate.bars.push_back(b);
  }
  candidate.report = {{"next_time", 1}};
  std::vector<NativeBarRow> latest = {priced(at(kD, 9, 35), 11), priced(at(kD, 9, 40), 11), priced(at(kD, 15, 0), 11)};
  HistoryQuery q = candidate_query("5", 6);

  HistoryCandidate out = overlay_latest_day_bars(candidate, q, latest, {}, now);
  EXPECT_EQ(out.label, "pytdx_sidecar_native_history_pytdx_latest_day_overlay");
  // Three bars of the day before plus three fresh ones make six. The old 14:55 bar is gone, so the
  // day is replaced as a whole, not merged time by time. Were it kept, there would be seven bars,
  // and trimming to the countback would shift the previous day's close away from index 2.
  ASSERT_EQ(out.bars.size(), 6u);
  EXPECT_EQ(out.bars[2].t, at(kD - kCandidateDay, 15, 0));
  EXPECT_EQ(out.bars[2].close, 10.0);
  EXPECT_EQ(out.bars[3].close, 11.0);
  EXPECT_EQ(out.bars[5].t, at(kD, 15, 0));
  // An empty resolution counts as minutes here too, as when the latest day was asked for.
  EXPECT_EQ(overlay_latest_day_bars(candidate, candidate_query("", 6), latest, {}, now).label,
            "pytdx_sidecar_native_history_pytdx_latest_day_overlay");
  // The candidate went in with a next time of 1, which must not survive the overlay.
  EXPECT_TRUE(out.report["next_time"].is_null());

  // Each case changes one condition of the successful call above, and any one of them is enough to
  // hand the candidate back with its label, bar count and report as they were. In the older-rows
  // case the latest row is 09:35 while the candidate already reaches 14:55.
  struct Unchanged {
    const char* name;
    HistoryCandidate candidate;
    HistoryQuery query;
    std::vector<NativeBarRow> latest;
    int64_t now;
  } unchanged[] = {
      {"a server-package candidate", [&] { auto c = candidate; c.label = "server_package_arrow"; return c; }(), q,
       latest, now},
      {"a weekly request", candidate, candidate_query("1W", 6), latest, now},
      {"latest rows older than the candidate", candidate, q, {priced(at(kD, 9, 35), 11)}, now},
      {"no latest rows", candidate, q, {}, now},
      {"a historical request", candidate, [&] { auto h = q; h.to = now - 9 * 3600; return h; }(), latest, now},
      {"a failed candidate", failed_candidate("pytdx_sidecar_native_history", "x"), q, latest, now},
  };
  for (auto& c : unchanged) {
    HistoryCandidate same = overlay_latest_day_bars(c.candidate, c.query, c.latest, {}, c.now);
    EXPECT_EQ(same.label, c.candidate.label) << c.name;
    EXPECT_EQ(same.bars.size(), c.candidate.bars.size()) << c.name;
    EXPECT_EQ(candidate_report(same), candidate_report(c.candidate)) << c.name;
  }
}

// Failures come back as labelled candidates with an error text. A path that does not exist, no
// path at all and a folder all report the package as missing.
TEST(ServerPackageShadow, FailuresKeepTheirLabels) {
  test::TempDir dir;
  const std::filesystem::path missing = dir.path() / "ashare-600000-bundle.arrow";
  const std::filesystem::path garbage = dir.path() / "ashare-600001-bundle.arrow";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // calls below read it.
  std::ofstream(garbage) << "not an arrow file";
  const int64_t now = kD;
  HistoryCandidate c = server_package_shadow_candidate(missing, candidate_query("15", 10), now);
  EXPECT_EQ(c.label, "server_package_arrow");
  EXPECT_EQ(c.error, "server_package_missing");
  c = server_package_shadow_candidate(std::nullopt, candidate_query("15", 10), now);
  EXPECT_EQ(c.error, "server_package_missing");
  // The file exists but holds no valid package, yet the error names the price mode: an adjusted
  // request is refused whatever the file contains.
  c = server_package_shadow_candidate(garbage, candidate_query("15", 10, "qfq"), now);
  EXPECT_EQ(c.error, "qfq_adjustment_not_implemented_for_shadow");
  c = server_package_shadow_candidate(dir.path(), candidate_query("15", 10), now);  // a folder is no package
  EXPECT_EQ(c.error, "server_package_missing");
  // For unreadable content the exact text is left open; it must only differ from the missing-file
  // error, so the two causes can be told apart.
  c = server_package_shadow_candidate(garbage, candidate_query("15", 10), now);
  EXPECT_EQ(c.label, "server_package_arrow");
  ASSERT_TRUE(c.error.has_value());
  EXPECT_NE(*c.error, "server_package_missing");

  // This variant keeps its adjusted label on failure too, unlike the native candidate, whose
  // failures drop the suffix. A minute and a weekly resolution are both tried.
  for (const char* resolution : {"15", "1W"}) {
    c = server_package_qfq_shadow_candidate(missing, candidate_query(resolution, 10, "qfq"), {}, now);
    EXPECT_EQ(c.label, "server_package_arrow_qfq_shadow") << resolution;
    EXPECT_EQ(c.error, "server_package_missing") << resolution;
    c = server_package_qfq_shadow_candidate(garbage, candidate_query(resolution, 10, "qfq"), {}, now);
    EXPECT_EQ(c.label, "server_package_arrow_qfq_shadow") << resolution;
    EXPECT_TRUE(c.error.has_value()) << resolution;
  }
}

}  // namespace
}  // namespace orv::history
