/*
 * Exercises window selection, coverage answers, resolution parsing, price repair and custom minute
 * periods on small synthetic series. The helpers at the top build bars and queries, and many
 * checks compare bar times alone, because a selection comes down to which bars it keeps and in
 * what order. Two seeded random tests divide the proof of selection: one shows that input order
 * does not matter, the other holds ordered input against a plain scan. The served-candidate tests
 * compare a report produced on demand with one computed directly from the same bars, then show
 * that settling freezes it. Calls that need a clock get one fixed time, so no result moves with
 * the date.
 */
#include "backend/history/history_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ashare_period/ashare_period.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_validation.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Passed as `now` wherever a call takes one. The allowance behind a countback depends on whether a
// request is live or historical, so a real clock here would change expected bar counts.
constexpr int64_t kWindowNow = 1781000000;  // mid 2026: everything below is historical

// A flat bar: the four prices are equal, so high and low already cover open and close. Amount and
// turnover keep their defaults, and a test that needs them sets them itself.
HistoryBar window_bar(int64_t t, double price = 10.0) {
  HistoryBar b;
  b.t = t;
  b.open = b.high = b.low = b.close = price;
  b.volume = 100;
  return b;
}

// Keeps the given order and any repeated times, which lets a case feed unsorted or duplicate input
// on purpose.
std::vector<HistoryBar> bars_at(std::initializer_list<int64_t> times) {
  std::vector<HistoryBar> out;
  for (int64_t t : times) out.push_back(window_bar(t));
  return out;
}

// Reduces a list to its times in order, so one comparison checks both the selection and its
// sorting.
std::vector<int64_t> times_of(const std::vector<HistoryBar>& bars) {
  std::vector<int64_t> out;
  for (const auto& b : bars) out.push_back(b.t);
  return out;
}

// The raw query text is not derived from the numbers. A test of a rule that asks whether the query
// names a parameter must pass that text too, as "to=-5" does further down.
HistoryQuery window_query(std::string resolution, int64_t from, int64_t to, int64_t countback, std::string raw = "") {
  HistoryQuery q;
  q.symbol = "600000";
  q.resolution = std::move(resolution);
  q.from = from;
  q.to = to;
  q.countback = countback;
  q.raw_query = std::move(raw);
  return q;
}

// The allowance acts as a minimum that triggers the extension, not as a cap on a window that
// already holds enough bars.
TEST(HistoryWindow, SelectionKeepsTheWindowOrExtendsLeftToTheAllowance) {
  struct Case {
    const char* name;
    std::vector<HistoryBar> bars;
    HistoryQuery q;
    std::vector<int64_t> want;
  };
  // In the first case 150..200 holds one bar, short of 5, so the window reaches back to 100 while
  // 300 stays out because it lies after `to`. In the second, 150..300 holds two bars against an
  // allowance of 1, and both stay.
  std::vector<Case> cases = {
      {"short window extends left", bars_at({100, 200, 300}), window_query("15", 150, 200, 5), {100, 200}},
      {"window at the allowance", bars_at({100, 200, 300}), window_query("15", 150, 300, 1), {200, 300}},
      {"bounds are inclusive", bars_at({100, 150, 200, 250}), window_query("15", 150, 200, 1), {150, 200}},
      {"unsorted, duplicate times", bars_at({300, 100, 200, 100}), window_query("15", 0, 0, 10), {100, 200, 300}},
      {"no to keeps from", bars_at({100, 200, 300}), window_query("15", 200, 0, 1), {200, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(times_of(select_history_window(c.bars, c.q, kWindowNow)), c.want) << c.name;
}

// Ordered bars skip the sort; every input gives what sorting (stably, the
// first of equal times kept) and then selecting gives.
TEST(HistoryWindow, SelectionOfOrderedAndUnorderedBarsMatchesSortingFirst) {
  // A fixed seed repeats the same engine sequence on each run, and the round number in the failure
  // messages points at the failing input.
  std::mt19937_64 random(11);
  for (int round = 0; round < 500; ++round) {
    std::vector<HistoryBar> bars;
    int64_t t = 1000;
    // From 0 to 39 bars, so empty lists are covered as well.
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) {
      t += static_cast<int64_t>(random() % 3) * 60;  // repeats when the step is 0
      // The price is the bar's index, which makes bars of equal time distinguishable: comparing
      // `open` later shows which of the duplicates survived.
      bars.push_back(window_bar(t, static_cast<double>(i)));
    }
    // Rounds rotate through three shapes: ordered with possible repeats (remainder 0), strictly
    // rising (1) and shuffled with possible repeats (2).
    if (round % 3 == 1) bars.erase(std::unique(bars.begin(), bars.end(), [](auto& a, auto& b) { return a.t == b.t; }), bars.end());
    if (round % 3 == 2) std::shuffle(bars.begin(), bars.end(), random);
    std::vector<HistoryBar> sorted = bars;
    // The sort has to be stable. std::unique keeps the first of each run, and only a stable sort
    // makes that the bar which came first in the input.
    std::stable_sort(sorted.begin(), sorted.end(), [](const HistoryBar& a, const HistoryBar& b) { return a.t < b.t; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.t == b.t; }), sorted.end());
    // `from` falls in 1000..2199 and `to` in 1000..3399, so windows that end before they start
    // occur too. The countback runs from 0 to 29.
    const HistoryQuery q = window_query("1", 1000 + static_cast<int64_t>(random() % 1200),
                                        1000 + static_cast<int64_t>(random() % 2400), static_cast<int64_t>(random() % 30));
    const auto got = select_history_window(bars, q, kWindowNow);
    // The expected list goes through the same function, so this shows independence from input
    // order and not that the selection itself is right; the scan in the next test covers that.
    const auto want = select_history_window(sorted, q, kWindowNow);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), want.size()) << round;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].t, want[i].t) << round;
      EXPECT_EQ(got[i].open, want[i].open) << round;
    }
  }
}

// The window as a plain scan over sorted bars selects it: what the binary
// searches over strictly rising times must give.
TEST(HistoryWindow, SelectionEqualsAScanOfTheSortedBars) {
  std::mt19937_64 random(17);
  for (int round = 0; round < 400; ++round) {
    std::vector<HistoryBar> bars;
    int64_t t = 1000;
    const int n = static_cast<int>(random() % 50);
    // Each step is at least 1 second, so times rise strictly and the scan needs neither sorting
    // nor removal of duplicates.
    for (int i = 0; i < n; ++i) bars.push_back(window_bar(t += 1 + static_cast<int64_t>(random() % 120)));
    // The ranges dip below zero (`from` and `to` to -500, countback to -5) to reach the branches
    // where a bound or the allowance does not apply.
    const HistoryQuery q = window_query("1", static_cast<int64_t>(random() % 4000) - 500,
                                        static_cast<int64_t>(random() % 5000) - 500,
                                        static_cast<int64_t>(random() % 40) - 5);
    // The scan: drop bars after `to`, then keep from `from` on unless fewer
    // than the allowance lie there, in which case the last allowance bars.
    std::vector<HistoryBar> want = bars;
    // A `to` of 0 or below sets no upper bound.
    if (q.to > 0) std::erase_if(want, [&](const HistoryBar& b) { return b.t > q.to; });
    // Taken from the production function, so the scan checks how the allowance is applied, not how
    // it is computed.
    const int64_t allowance = effective_countback(q, kWindowNow);
    const auto inside = std::count_if(want.begin(), want.end(), [&](const HistoryBar& b) { return b.t >= q.from; });
    // Extending to the left needs a positive `to`, a positive allowance and too few bars inside.
    // Without a `from`, each remaining bar counts as inside. With 50 bars up to `to`, 3 of them
    // inside and an allowance of 10, the first 40 go and the last 10 stay, whatever `from` says.
    if (!want.empty() && q.to > 0 && allowance > 0 && (q.from <= 0 ? static_cast<int64_t>(want.size()) : inside) < allowance) {
      // The size check keeps `want.end() - allowance` from pointing before the beginning when
      // fewer bars exist than the allowance asks for; then the whole list stays.
      if (static_cast<int64_t>(want.size()) > allowance) want.erase(want.begin(), want.end() - allowance);
    } else if (q.from > 0) {
      // Reached only when the window is not extended; cutting at `from` after an extension would
      // undo it.
      std::erase_if(want, [&](const HistoryBar& b) { return b.t < q.from; });
    }
    EXPECT_EQ(times_of(select_history_window(bars, q, kWindowNow)), times_of(want)) << round;
  }
}

// A served candidate's report, written when asked, is the report of the bars
// as given, however they were rounded: in place (values that round stably)
// or into a copy (the rest), as given or as rounded once already.
TEST(HistoryWindow, ServedReportIsThatOfTheBarsAsGiven) {
  std::mt19937_64 random(23);
  const double magnitudes[] = {1e-5, 3e-4, 0.01, 1, 10, 1e3, 1e6, 1e9, 3e10, 8.9e10, 9.1e10, 1e11, 3e12, 1e14};
  // Of 16 equally likely picks, one gives a missing value, one negative zero, one a half of the
  // fourth decimal, one a negative value and the rest a plain one. For the half, 1.23456 becomes
  // floor(12345.6) + 0.5 over 10000, which is 1.23455, midway between two four-decimal values.
  auto value = [&](double magnitude) -> std::optional<double> {
    const uint64_t pick = random() % 16;
    if (pick == 0) return std::nullopt;
    if (pick == 1) return -0.0;
    const double x = magnitude * (1 + static_cast<double>(random() % 100000) / 100000.0);
    // Halves of the fourth decimal and negative values as well.
    const double v = pick == 2 ? (std::floor(x * 10000) + 0.5) / 10000 : x;
    return pick == 3 ? -v : v;
  };
  // `largest` caps the magnitude before `value` scales it by 1 up to just under 2, so a price can
  // reach nearly twice the cap. Volume has its own cap of 1e12 in both kinds of rounds.
  const auto bars_of = [&](double largest) {
    std::vector<HistoryBar> bars;
    for (int i = 0; i < 60; ++i) {
      const double m = magnitudes[random() % std::size(magnitudes)];
      const double price = std::min(m, largest);
      HistoryBar b;
      b.t = 1780536660 + i * 60;
      // The four prices share a magnitude but are drawn separately, so a high may lie below a low.
      // The bars are meant to stress rounding and reporting, not to look like a market.
      b.open = value(price), b.high = value(price), b.low = value(price), b.close = value(price);
      b.volume = value(std::min(m, 1e12));
      b.amount = value(price);
      b.turnover = value(std::min(m, largest));
      bars.push_back(b);
    }
    return bars;
  };
  // The 60 one-minute bars run from 1780536660 to 1780540200, inside this window, and their number
  // matches the countback.
  const HistoryQuery q = window_query("1", 1780536000, 1780600000, 60);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The choices below depend on the round modulo 2, 3, 5 and 4. Their least common multiple is 60,
  // so 60 rounds meet each possible combination exactly once.
  for (int round = 0; round < 60; ++round) {
    const bool stable = round % 2 == 0;
    std::vector<HistoryBar> given = bars_of(stable ? 8e10 : 1e14);
    if (round % 3 == 0) given[7].close = nan;
    if (round % 5 == 0) given[9].amount = std::numeric_limits<double>::infinity();
    for (bool prices_rounded : {false, true}) {
      std::vector<HistoryBar> bars = given;
      // Rounded once already: a served candidate's bars whose turnover changed since.
      if (prices_rounded) {
        // `prices_rounded` promises that prices, volumes and amounts are already rounded but says
        // nothing of turnover. Putting the raw turnover back builds exactly that state.
        bars = rounded_bars(given, false);
        for (size_t i = 0; i < bars.size(); ++i) bars[i].turnover = given[i].turnover;
      }
      const std::optional<int64_t> next = round % 4 ? std::optional<int64_t>(1780536000) : std::nullopt;
      // The expected report is computed from `bars` directly, before the candidate exists.
      json want = write_payload_report(udf_history_bars_measures(bars, next, q, kWindowNow, prices_rounded));
      want["signature"] = udf_history_bars_signature(bars, next);
      WindowResult result;
      // A copy, because serving rounds its bars in place while `bars` is still needed unrounded
      // for the text comparison below.
      result.bars = bars;
      result.next_time = next;
      const HistoryCandidate served =
          served_window_candidate("pytdx_sidecar_native_history", std::move(result), q, kWindowNow, prices_rounded);
      // Compared as text: a NaN in a report would not equal itself as a number, and negative zero
      // would pass for zero.
      EXPECT_EQ(candidate_report(served).dump(), want.dump()) << round << " " << prices_rounded;
      EXPECT_EQ(udf_history_payload_text_members(served.bars, next).text,
                udf_history_payload_text_members(rounded_bars(bars, prices_rounded), next).text)
          << round;
    }
  }
}

// A served candidate's report is that of its bars until they change; a
// settled report stays that of the payload it was written for, next time
// included, when the bars change afterwards (a later turnover fill).
TEST(HistoryWindow, SettledReportOutlivesAChangeOfTheBars) {
  const HistoryQuery q = window_query("1D", 1600000000, 1600000000 + 40 * 86400, 30);
  WindowResult result;
  for (int64_t i = 0; i < 30; ++i) result.bars.push_back(window_bar(1600000000 + i * 86400));
  result.bars[3].turnover = 1.23456;
  result.next_time = 1599000000;
  HistoryCandidate served = served_window_candidate("pytdx_sidecar_native_history", std::move(result), q, kWindowNow);
  // Read while the report is still deferred, so this is the value that settling has to preserve.
  const json before = candidate_report(served);
  HistoryCandidate settled = served;
  settle_candidate_report(settled);
  EXPECT_FALSE(settled.deferred_report);
  EXPECT_EQ(settled.report, before);
  // A report computed from the bars after this point would see 7.5 in place of the one 1.23456, so
  // equality with `before` shows that the stored report is used.
  for (HistoryBar& b : settled.bars) b.turnover = 7.5;
  EXPECT_EQ(candidate_report(settled), before);
  // The next time has to remain readable after settling, when the deferred report that went with
  // it is gone.
  EXPECT_EQ(candidate_next_time(settled), 1599000000);
  settle_candidate_report(settled);  // a settled candidate stays as it is
  EXPECT_EQ(candidate_report(settled), before);
}

TEST(HistoryWindow, HistoricalDailyWindowExtendsToTheCountbackFloor) {
  // A historical daily request has an allowance of at least 600 bars.
  std::vector<HistoryBar> daily;
  for (int64_t i = 0; i < 1000; ++i) daily.push_back(window_bar(1600000000 + i * 86400));
  // The window covers days 900 to 909, ten bars for a countback of 10. The floor still raises the
  // allowance to 600, so the selection reaches back to day 310.
  HistoryQuery q = window_query("1D", 1600000000 + 900 * 86400, 1600000000 + 909 * 86400, 10);
  auto selected = select_history_window(daily, q, kWindowNow);
  ASSERT_EQ(selected.size(), 600u);
  EXPECT_EQ(selected.back().t, q.to);
  // In request mode interval_current the countback stands as given.
  q.raw_query = "orv_request_mode=interval_current";
  // With the allowance at 10, the ten bars inside the window are enough and nothing is added on
  // the left.
  EXPECT_EQ(select_history_window(daily, q, kWindowNow).size(), 10u);
}

TEST(HistoryWindow, CountbackTrimOnlyForOpenEndedRequests) {
  auto bars = bars_at({1, 2, 3, 4, 5});
  EXPECT_EQ(times_of(trim_to_countback(bars, window_query("15", 0, 0, 2), kWindowNow)), (std::vector<int64_t>{4, 5}));
  // Equal `from` and `to` make an empty interval, treated like an open-ended request. The bars are
  // not cut at 9; the last two are simply kept.
  EXPECT_EQ(times_of(trim_to_countback(bars, window_query("15", 9, 9, 2), kWindowNow)), (std::vector<int64_t>{4, 5}));
  // A closed interval is left whole even though it holds more bars than the countback of 2.
  EXPECT_EQ(trim_to_countback(bars, window_query("15", 1, 5, 2), kWindowNow).size(), 5u);
  // The same interval is trimmed once the request mode is interval_current.
  EXPECT_EQ(trim_to_countback(bars, window_query("15", 1, 5, 2, "orv_request_mode=interval_current"), kWindowNow).size(), 2u);
}

TEST(HistoryWindow, CoverageShortfallAndListingExcuse) {
  std::vector<HistoryBar> weekly;
  for (int64_t i = 0; i < 30; ++i) weekly.push_back(window_bar(1700000000 + i * 604800));
  const int64_t first = weekly.front().t;
  HistoryQuery q = window_query("1W", 0, 0, 50);
  WindowResult failed = check_window_coverage(weekly, true, first, 30, q, "lbl", std::nullopt, kWindowNow);
  ASSERT_FALSE(failed.served());
  // The message names the allowance of 120, not the countback of 50 that the query carries.
  EXPECT_EQ(*failed.failure, "lbl_insufficient_coverage: rows=30 required=120");

  // A listing one day before the first bar explains why no older history exists, so the same 30
  // rows are now served.
  WindowResult served = check_window_coverage(weekly, true, first, 30, q, "lbl", first - 86400, kWindowNow);
  ASSERT_TRUE(served.served());
  EXPECT_EQ(served.bars.size(), 30u);
  EXPECT_FALSE(served.next_time);  // open-ended: the series does not start inside a window
}

TEST(HistoryWindow, CoverageCases) {
  struct Case {
    const char* name;
    size_t rows, total;
    int64_t required;
    bool first_known;
    int64_t first;
    std::optional<int64_t> listing;
    HistoryQuery q;
    std::string label;
    bool shortfall;
  };
  // Several rows differ in one input to isolate a rule. When the series holds no more than the
  // returned rows, a daily open-ended request falls short and a minute one does not. The pair with
  // `to` at 3700 and 3701 fixes an edge: with the first bar at 100, a distance of 3600 seconds is
  // tolerated and 3601 is not.
  std::vector<Case> cases = {
      {"nothing required", 1, 5, 0, true, 100, std::nullopt, window_query("15", 0, 0, 0), "x", false},
      {"enough rows", 10, 20, 10, true, 100, std::nullopt, window_query("15", 50, 500, 10), "x", false},
      {"all rows, starts inside, no listing", 3, 3, 10, true, 100, std::nullopt, window_query("15", 50, 500, 10), "x", true},
      {"all rows, starts inside, listed", 3, 3, 10, true, 100, 100, window_query("15", 50, 500, 10), "x", false},
      {"all rows, daily open-ended, no listing", 3, 3, 10, true, 100, std::nullopt, window_query("1D", 0, 0, 10), "x", true},
      {"all rows, minutes open-ended", 3, 3, 10, true, 100, std::nullopt, window_query("15", 0, 0, 10), "x", false},
      {"package starts inside", 3, 9, 10, true, 100, std::nullopt, window_query("15", 50, 500, 10), "server_package", false},
      {"first unknown", 3, 9, 10, false, 0, std::nullopt, window_query("15", 50, 500, 10), "x", true},
      {"starts inside, to within a span", 3, 9, 10, true, 100, std::nullopt, window_query("15", 50, 3700, 10), "x", false},
      {"starts inside, to beyond a span", 3, 9, 10, true, 100, std::nullopt, window_query("15", 50, 3701, 10), "x", true},
      {"first before from", 3, 9, 10, true, 40, std::nullopt, window_query("15", 50, 50000, 10), "x", false},
      {"early listing excuse", 3, 3, 10, true, 667872000, 600000000, window_query("1D", 0, 0, 10), "x", false},
  };
  for (const auto& c : cases) {
    auto got = insufficient_coverage_check(c.rows, c.total, c.required, c.first_known, c.first, c.listing, c.q,
                                           c.label);
    // On a mismatch the shortfall text is printed, or "-" when there was none.
    EXPECT_EQ(got.has_value(), c.shortfall) << c.name << ": " << got.value_or("-");
  }
}

TEST(HistoryWindow, BeforeFirstBarAnswers) {
  auto bars = bars_at({1600000000, 1600003600});
  WindowResult r = check_window_coverage({}, true, 1600000000, 2, window_query("60", 0, 1500000000, 10), "x", {}, kWindowNow);
  ASSERT_TRUE(r.served());
  // Served with no bars but with a next time: this tells the caller where history begins, which a
  // plain empty result would not.
  EXPECT_TRUE(r.bars.empty());
  EXPECT_EQ(r.next_time, 1600000000);
  // A negative to counts only when the query names it.
  r = check_window_coverage(bars, true, 1600000000, 2, window_query("60", 0, -5, 10, "to=-5"), "x", {}, kWindowNow);
  EXPECT_TRUE(r.bars.empty());
  EXPECT_EQ(r.next_time, 1600000000);
  // All rows, starting inside the window, asked with to but no from.
  r = check_window_coverage(bars, true, 1600000000, 2, window_query("60", 0, 1600007200, 10, "to=1600007200"), "x", {},
                            kWindowNow);
  // Both bars lie before `to`, yet they are withheld: the raw query names `to` but not `from`, and
  // the answer points at the first bar instead.
  EXPECT_TRUE(r.bars.empty());
  EXPECT_EQ(r.next_time, 1600000000);
}

TEST(HistoryWindow, ResolutionTables) {
  struct Span {
    const char* r;
    int64_t seconds;
  };
  // The spans are tolerances, not exact lengths: "1D" gives 7 days while "2D" gives 2, and "W" and
  // "2W" both give 14. "2M" is 2 x 31 days and "12M" is 370. The last entry would overflow when
  // multiplied by 86400, so it saturates at the int64 maximum.
  for (auto [r, s] : std::vector<Span>{{"", 86400}, {"30", 7200}, {"5", 3600}, {"2D", 172800}, {"1D", 604800},
                                        {"D", 604800}, {"W", 1209600}, {"2W", 1209600}, {"1M", 3888000},
                                        {"2M", 5356800}, {"3M", 8640000}, {"12M", 31968000}, {"+2D", 172800},
                                        {"0D", 86400}, {"abc", 86400}, {"0", 86400},
                                        {"99999999999999999D", INT64_MAX}})
    EXPECT_EQ(resolution_span_seconds(r), s) << r;
  for (const char* r : {"W", "M", "1W", "1M", "3M", "12M", "2D", "+2D", "3W", "6M"})
    EXPECT_TRUE(is_high_period(r)) << r;
  // "1D" counts as a base period, not a high one. A zero count or trailing characters, as in
  // "1W2", disqualify the text.
  for (const char* r : {"D", "1D", "15", "240", "1W2", "", "0M", "xD"}) EXPECT_FALSE(is_high_period(r)) << r;
  EXPECT_EQ(minute_resolution("+30"), 30);
  EXPECT_EQ(minute_resolution("240"), 240);
  // The whole text must be a number from 1 to 240 with at most one leading plus, so "240x" and
  // "++5" are both rejected.
  for (const char* r : {"0", "241", "240x", "1D", "-5", "++5", ""}) EXPECT_FALSE(minute_resolution(r)) << r;
}

TEST(HistoryWindow, QueryHasKeyDecodesNames) {
  // A parameter with an empty value still counts as present.
  EXPECT_TRUE(query_has_key("a=1&to=", "to"));
  // %74 is the letter t, so names are compared after decoding.
  EXPECT_TRUE(query_has_key("%74o=5", "to"));
  // Empty segments are skipped, and a name without an equals sign counts.
  EXPECT_TRUE(query_has_key("&&to", "to"));
  // The whole name has to match, not its beginning or end.
  EXPECT_FALSE(query_has_key("tox=1&xto=2", "to"));
  EXPECT_FALSE(query_has_key("", "to"));
}

TEST(HistoryWindow, RepairWidensOnlyRoundingGaps) {
  HistoryBar small = window_bar(1);
  // The high misses the open by 0.01. The tolerance is max(1e-5 x 10, 0.02) = 0.02, so the high is
  // raised to 10.0.
  small.open = 10.0, small.high = 9.99, small.low = 9.90, small.close = 10.0;
  repair_bar_extremes(small);
  EXPECT_DOUBLE_EQ(*small.high, 10.0);
  HistoryBar large = window_bar(1);
  // Here the gap is 0.10, beyond the tolerance of 0.02, so the high is left as it came.
  large.open = 10.0, large.high = 9.90, large.low = 9.80, large.close = 10.0;
  repair_bar_extremes(large);
  EXPECT_DOUBLE_EQ(*large.high, 9.90);
}

// The price rises by 0.01 per bar, so the open and close of a folded bar reveal which base bars
// went into it.
std::vector<HistoryBar> fifteen_minute_day(cme::Date day) {
  std::vector<HistoryBar> out;
  double price = 10.0;
  // The times come from the market engine, which keeps the session hours and breaks out of this
  // test.
  for (int64_t t : cme::ashare_day_bar_ends(day, 15)) {
    HistoryBar b = window_bar(t, price);
    b.high = price + 0.1;
    b.low = price - 0.1;
    b.amount = 1000;
    out.push_back(b);
    price += 0.01;
  }
  return out;
}

TEST(HistoryWindow, CustomMinutesFromABaseResolution) {
  const cme::Date day = *cme::make_date(2025, 12, 1);
  auto base = fifteen_minute_day(day);
  ASSERT_EQ(base.size(), 16u);
  // An hour of margin on each side keeps the first and last bars of the day inside the window.
  HistoryQuery q = window_query("45", base.front().t - 3600, base.back().t + 3600, 2);
  HistoryCandidate c = build_custom_intraday("pytdx_sidecar_native_history", q, "15", base, {}, {}, kWindowNow);
  ASSERT_FALSE(c.error) << *c.error;
  EXPECT_EQ(c.label, "pytdx_sidecar_native_history_custom_45m_from_15m");
  auto ends = cme::ashare_day_bar_ends(day, 45);
  EXPECT_EQ(times_of(c.bars), ends);
  EXPECT_EQ(c.parsed_rows, ends.size());
  EXPECT_EQ(candidate_report(c)["status"], "ok");
  // The 45-minute bar folds three base bars.
  EXPECT_DOUBLE_EQ(*c.bars.front().open, 10.0);
  // The third base bar closes at 10.00 + 2 x 0.01, and the volume below is 3 x 100.
  EXPECT_DOUBLE_EQ(*c.bars.front().close, 10.02);
  EXPECT_DOUBLE_EQ(*c.bars.front().volume, 300);

  struct Bad {
    const char* target;
    const char* base;
    const char* error;
  };
  // Signs are judged before values: "-0" is an invalid target, while "0" passes as a number and
  // fails only against the base. A base of 20 is incompatible because it does not divide 45.
  for (auto [target, b, error] : std::vector<Bad>{{"45", "20", "custom_intraday_incompatible_base"},
                                                   {"-45", "15", "custom_intraday_invalid_target"},
                                                   {"-0", "15", "custom_intraday_invalid_target"},
                                                   {"+-0", "15", "custom_intraday_invalid_target"},
                                                   {"+-45", "15", "custom_intraday_invalid_target"},
                                                   {"45", "x", "custom_intraday_invalid_base"},
                                                   {"0", "15", "custom_intraday_incompatible_base"}}) {
    // Only the resolution changes, so each error stems from the target and base pair.
    HistoryQuery bq = q;
    bq.resolution = target;
    HistoryCandidate failed = build_custom_intraday("l", bq, b, base, {}, {}, kWindowNow);
    EXPECT_EQ(failed.error, error) << target << "/" << b;
    EXPECT_EQ(failed.label, "l") << "a failure carries the incoming label";
  }
  HistoryCandidate empty = build_custom_intraday("l", q, "15", {}, {}, {}, kWindowNow);
  EXPECT_EQ(empty.error, "pytdx_sidecar_empty");
  EXPECT_EQ(empty.label, "l");
  // A countback the bars cannot cover, long after the listing, fails under
  // the incoming label too.
  HistoryQuery wide = window_query("45", base.front().t - 3600, base.back().t + 3600, 1000);
  // The listing lies a year before the first bar, so it cannot excuse one day of bars set against
  // a countback of 1000.
  HistoryCandidate uncovered = build_custom_intraday("pytdx_sidecar_native_history_fixed_year_2026", wide, "15",
                                                     base, {}, base.front().t - 86400 * 365, kWindowNow);
  ASSERT_TRUE(uncovered.error);
  EXPECT_EQ(uncovered.label, "pytdx_sidecar_native_history_fixed_year_2026");
  HistoryCandidate plus = build_custom_intraday("l", q, "+15", base, {}, {}, kWindowNow);
  EXPECT_FALSE(plus.error);
  // The label keeps the base text as given, plus sign included.
  EXPECT_EQ(plus.label, "l_custom_45m_from_+15m");
}

// The base series starts one target bar before `from` (none given: none) and
// asks for the plan's countback before the engine's cap of 9,600 bars; without
// a plan the given base and the request's window stay.
TEST(HistoryWindow, CustomBaseQueryTakesThePlan) {
  constexpr int64_t kFrom = 1764550000, kTo = 1764600000;
  struct Case {
    const char* target;
    int64_t from;
    int64_t countback;
    const char* base;
    int64_t base_from;
    int64_t base_countback;
  } cases[] = {
      {"45", kFrom, 10, "15", kFrom - 2700, 300},        // max(10 x 3 + 120, 300)
      {"45", kFrom, 5000, "15", kFrom - 2700, 15120},    // 5000 x 3 + 120, past the cap
      {"90", kFrom, 200, "30", kFrom - 5400, 720},       // 200 x 3 + 120
      {"120", kFrom, 4000, "60", kFrom - 7200, 8120},    // 4000 x 2 + 120
      {"45", 0, 10, "15", 0, 300},
      {"abc", kFrom, 10, "5", kFrom, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.countback));
    // With 45 minutes the start moves back by 2700 seconds, with 90 by 5400 and with 120 by 7200.
    // A `from` of 0 stays 0, as there is no start to move.
    HistoryQuery q = window_query(c.target, c.from, kTo, c.countback);
    // The caller's base is "5" each time. The plan replaces it with 15, 30 or 60, and only the
    // unreadable target "abc" leaves it standing.
    HistoryQuery b = custom_intraday_base_query(q, "5", kWindowNow);
    EXPECT_EQ(b.resolution, c.base);
    EXPECT_EQ(b.from, c.base_from);
    EXPECT_EQ(b.countback, c.base_countback);
    EXPECT_EQ(b.to, kTo);
  }
}

TEST(HistoryWindow, ForwardAdjustmentMovesPricesOnly) {
  std::vector<HistoryBar> bars = bars_at({100, 300});
  bars[0].amount = 5;
  // The event at 200 affects only the bar before it: the open at 100 goes from 10 to 10 / 2 = 5,
  // and the bar at 300 keeps 10. Volume and amount stay as they were.
  apply_forward_adjustment(bars, {{200, 2.0, 0.0}});
  EXPECT_DOUBLE_EQ(*bars[0].open, 5.0);
  EXPECT_DOUBLE_EQ(*bars[0].volume, 100);
  EXPECT_DOUBLE_EQ(*bars[0].amount, 5);
  EXPECT_DOUBLE_EQ(*bars[1].open, 10.0);
}

}  // namespace
}  // namespace orv::history
