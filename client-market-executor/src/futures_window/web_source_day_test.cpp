/*
 * Tests the live-day view, mostly on one weekly example, and the search for compatibility edges.
 * The helpers make a plan, a basis for the week of 2025-09-22 and a state holding only a native
 * daily bar, and each test varies one part of these. The checks follow the builder's exits in
 * turn: waiting for an earlier day, zero volume, a joined and derived bar, then back adjustment.
 * History rows and the live bar carry different prices and open interest, so a result shows which
 * of them it came from.
 */
#include "futures_window/web_source_day.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "derive/calendar_date.hpp"
#include "derive/rule_assets.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

std::int64_t source_day_close(const char* day) {  // 15:00 at UTC+8
  // The day number times 86400 is midnight UTC, and seven hours later it is 15:00 at UTC+8.
  return day_number(*parse_date_text(day)) * 86400 + 7 * 3600;
}

WebHistoryPlan source_day_plan() {
  WebHistoryPlan plan;
  // The weekly resolution makes the period longer than a day, so the live day can have earlier
  // rows and forming days beside it.
  plan.context.target = {"future:XSGE:RB2510", "1W", PriceMode::kRawUnadjusted};
  plan.history.generation = "gen-1";
  plan.history.manifest_sha256 = std::string(64, 'e');
  plan.history.rule_sha256 = embedded_rules_identity_current();
  plan.history.calendar_sha256 = embedded_calendar_identity();
  plan.history.instrument_first_trading_date = "2025-09-22";
  return plan;
}

// Only the trading day and the native daily bar are filled in, as these are the parts of the state
// that the view reads.
SourceSessionState source_day_state(const char* day, std::string contract, double volume, bool completed) {
  SourceSessionState s;
  s.identity.trading_day = day;
  FuturesNativeDaily d;
  d.source_contract = std::move(contract);
  d.completed = completed;
  d.bar = FuturesMinute{source_day_close(day), 100, 104, 99, 103, volume, 5000.0};
  s.native_daily = d;
  return s;
}

SourceRow source_day_row(const char* day) {
  const Date d = *parse_date_text(day);
  // The open interest of 4000 differs from the live bar's 5000, so a test can tell which one
  // reached the derived bar.
  return SourceRow{source_day_close(day), 100, 102, 99, 101, 10, 4000, date_to_yyyymmdd(d)};
}

// Basis of the week of 2025-09-22: rows on the 22nd and 23rd.
FuturesCalendarBasis source_day_basis() {
  // The 19th appears both as a row and as a no-trade day. It belongs to the week before, so both
  // entries must be filtered out, while the no-trade day on the 24th must stay.
  return FuturesCalendarBasis{{source_day_row("2025-09-19"), source_day_row("2025-09-22"), source_day_row("2025-09-23")},
                              {20250919, 20250924},
                              std::nullopt};
}

TEST(WebSourceDay, WaitsForAnEarlierFormingDayOfThePeriodOnly) {
  FuturesCalendarBasis waiting = source_day_basis();
  waiting.forming_trading_day = 20250923;
  auto view = build_web_source_day_view(source_day_plan(), waiting,
                                        source_day_state("2025-09-25", "tdx-exhq-native-daily-v1", 7, true));
  ASSERT_TRUE(view) << view.error().code;
  EXPECT_EQ(view->calendar_pending_day, "2025-09-23");
  EXPECT_TRUE(view->rows.empty());
  // The basis must come back whole, still holding the 19th, because the wait is decided before any
  // filtering.
  EXPECT_EQ(view->calendar_basis, waiting);
  EXPECT_EQ(view->replace_bar_end, std::nullopt);

  // Both values fail the wait condition, one below the period's start and the other not before the
  // live day. Volume 0 on an uncompleted bar then ends the call at the next early return.
  for (std::int32_t forming : {20250919, 20250925}) {  // an earlier period, the live day itself
    FuturesCalendarBasis basis = source_day_basis();
    basis.forming_trading_day = forming;
    auto other = build_web_source_day_view(source_day_plan(), basis,
                                           source_day_state("2025-09-25", "tdx-exhq-native-daily-v1", 0, false));
    ASSERT_TRUE(other) << other.error().code;
    EXPECT_EQ(other->calendar_pending_day, std::nullopt) << forming;
  }
}

TEST(WebSourceDay, ZeroVolumeNativeDailyBars) {
  // Completed: the live day is a no-trade day and no row is added.
  auto done = build_web_source_day_view(source_day_plan(), FuturesCalendarBasis{},
                                        source_day_state("2025-09-25", "tdx-exhq-native-daily-v1", 0, true));
  ASSERT_TRUE(done) << done.error().code;
  EXPECT_TRUE(done->rows.empty());
  EXPECT_EQ(done->calendar_basis.no_trade_dates, std::vector<std::int32_t>{20250925});
  EXPECT_EQ(done->calendar_pending_day, std::nullopt);
  EXPECT_EQ(done->replace_bar_end, std::nullopt);

  // Not completed: the live day is the forming day; the period's rows stay.
  auto forming = build_web_source_day_view(source_day_plan(), source_day_basis(),
                                           source_day_state("2025-09-25", "tdx-exhq-native-daily-v1", 0, false));
  ASSERT_TRUE(forming) << forming.error().code;
  EXPECT_TRUE(forming->rows.empty());
  EXPECT_EQ(forming->calendar_basis.forming_trading_day, 20250925);
  // Of the three basis rows, the one on the 19th is gone. The last one left, on the 23rd, gives
  // the bar to replace.
  EXPECT_EQ(forming->calendar_basis.rows.size(), 2u);
  EXPECT_EQ(forming->calendar_basis.no_trade_dates, std::vector<std::int32_t>{20250924});
  EXPECT_EQ(forming->replace_bar_end, source_day_close("2025-09-23"));

  SourceSessionState none = source_day_state("2025-09-25", "x", 1, true);
  // The bar is removed from an otherwise usable state, so its absence is the only reason for the
  // refusal.
  none.native_daily.reset();
  EXPECT_EQ(build_web_source_day_view(source_day_plan(), {}, none).error().code, "futures_source_native_daily_required");
  EXPECT_EQ(build_web_source_day_view(source_day_plan(), {}, source_day_state("2025-9-x", "x", 1, true)).error().code,
            "futures_window_day_invalid");
}

TEST(WebSourceDay, LiveDayBarJoinsThePeriodAndIsDerived) {
  // Another source contract with volume 0 is a row like any other.
  auto view = build_web_source_day_view(source_day_plan(), source_day_basis(),
                                        source_day_state("2025-09-25", "other-daily", 0, true));
  ASSERT_TRUE(view) << view.error().code;
  // Two rows of the week plus the live day make three, so volume 0 under this contract did not
  // turn the day into a no-trade day.
  ASSERT_EQ(view->calendar_basis.rows.size(), 3u);
  EXPECT_EQ(view->calendar_basis.rows.back().trading_date, 20250925);
  EXPECT_EQ(view->calendar_basis.forming_trading_day, std::nullopt);
  ASSERT_FALSE(view->rows.empty());
  // 5000 is the live day's own figure. The history rows of the week would have given 4000.
  EXPECT_EQ(view->rows.back().open_interest, 5000.0);
  EXPECT_EQ(view->replace_bar_end, source_day_close("2025-09-23"));

  // Prices are truncated toward zero, also past what a 64-bit integer holds.
  for (double price : {103.7, -2.5, -0.5, 1e19}) {
    SourceSessionState state = source_day_state("2025-09-25", "other-daily", 3, true);
    state.native_daily->bar.open = state.native_daily->bar.close = price;
    // High and low are widened around the tested price, so the bar still encloses its open and
    // close.
    state.native_daily->bar.high = std::max(price, 104.0);
    state.native_daily->bar.low = std::min(price, 99.0);
    auto priced = build_web_source_day_view(source_day_plan(), source_day_basis(), state);
    ASSERT_TRUE(priced) << price << ": " << priced.error().code;
    EXPECT_EQ(priced->calendar_basis.rows.back().open, std::trunc(price)) << price;
    EXPECT_EQ(priced->calendar_basis.rows.back().close, std::trunc(price)) << price;
    // Only -0.5 can trip this check. For -2.5 the sign bit is rightly set, and the comparison with
    // -1 leaves it out.
    EXPECT_FALSE(std::signbit(priced->calendar_basis.rows.back().close) && price > -1) << price;
  }
}

TEST(WebSourceDay, AdjustmentShiftsTheDerivedBarButNotTheBasis) {
  WebHistoryPlan raw_plan = source_day_plan();
  raw_plan.context.target.canonical = "future:XSGE:RB0";  // adjustment is for continuous series
  WebHistoryPlan plan = raw_plan;
  // Rows before 2025-09-25 move by 2, and the live day, dated on the roll itself, does not. The
  // week's open therefore goes from 100 to 102, while its close stays at 103.
  plan.back_adjustment = BackAdjustmentPlan{20250101, std::string(64, 'b'), {{20250925, 2.0}}};
  const auto state = source_day_state("2025-09-25", "other-daily", 10, true);
  auto raw = build_web_source_day_view(raw_plan, source_day_basis(), state);
  auto adjusted = build_web_source_day_view(plan, source_day_basis(), state);
  ASSERT_TRUE(raw) << raw.error().code;
  ASSERT_TRUE(adjusted) << adjusted.error().code;
  // The stored basis has to stay raw: it can serve as input again, and shifted rows would then be
  // adjusted twice.
  EXPECT_EQ(adjusted->calendar_basis, raw->calendar_basis);
  ASSERT_FALSE(adjusted->rows.empty());
  EXPECT_DOUBLE_EQ(adjusted->rows.back().open, raw->rows.back().open + 2.0);  // the week opens on the 22nd
  EXPECT_DOUBLE_EQ(adjusted->rows.back().close, raw->rows.back().close);      // and closes on the live day
}

TEST(WebSourceDay, CompatibilityEdgeMatching) {
  SourceCompatibility base{"web-exhq-live", "eo", "handoff", "live", "raw_unadjusted", "tick", "vol", "oi", "m",
                           "rules", "calendar", "abi"};
  // Five equal edges are altered one by one. The first lacks the closing dash, the second has
  // another prefix and the third another price mode. The fourth is left as it is, so it is the
  // first match.
  std::vector<SourceCompatibility> edges(5, base);
  edges[0].edge_id = "web-exhq";
  edges[1].edge_id = "tdx-exhq-live";
  edges[2].price_mode = "back_adjusted";
  edges[4].edge_id = "web-exhq-second";
  edges[4].volume_contract = "other";  // not compared
  std::size_t position = 0;
  const SourceCompatibility* first =
      find_web_source_compatibility_edge(edges, position, "abi", "eo", "live", "rules", "calendar");
  // Comparing addresses shows that the result is the caller's own element and not a copy.
  ASSERT_EQ(first, &edges[3]);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(find_web_source_compatibility_edge(edges, position, "abi", "eo", "live", "rules", "calendar"), &edges[4]);
  // No edge is left, so the search returns null, and the position stays at the end.
  EXPECT_EQ(find_web_source_compatibility_edge(edges, position, "abi", "eo", "live", "rules", "calendar"), nullptr);
  EXPECT_EQ(position, 5u);
}

}  // namespace
}  // namespace cme
