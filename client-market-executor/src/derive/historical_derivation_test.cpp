#include "derive/historical_derivation.hpp"

#include <gtest/gtest.h>

#include "derive/calendar_test_support.hpp"

#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

using testing::china_instant;

SourceRow daily_row(std::int64_t t, std::int32_t trading_date, double close) {
  return SourceRow{t, 100, std::max(100.0, close), std::min(100.0, close), close, 10, 500, trading_date};
}

// Daily rows of the open days 2025-09-22 .. 2025-09-30 (the National Day
// holiday follows), stamped at the 15:00 close.
DerivationInput daily_input(const std::string& resolution, std::vector<int> skip_days = {}) {
  DerivationInput in;
  in.canonical = "future:XSGE:RB2510";
  in.resolution = resolution;
  const char* days[] = {"2025-09-22", "2025-09-23", "2025-09-24", "2025-09-25", "2025-09-26",
                        "2025-09-29", "2025-09-30"};
  for (int i = 0; i < 7; ++i) {
    if (std::find(skip_days.begin(), skip_days.end(), i) != skip_days.end()) continue;
    in.rows.push_back(daily_row(china_instant(days[i], 15, 0), date_to_yyyymmdd(*parse_date_text(days[i])), 100 + i));
  }
  in.generation = "gen-1";
  in.manifest_sha256 = std::string(64, 'e');
  in.through_trading_date = "2025-09-30";
  in.rule_sha256 = embedded_rules_identity_current();
  in.calendar_sha256 = embedded_calendar_identity();
  in.request_from = in.rows.front().t;
  in.request_to = china_instant("2026-01-01", 0, 0);
  in.request_countback = 1;
  in.instrument_first_trading_date = 20250922;
  in.instrument_terminal_trading_date = 20251231;
  in.selected_first_trading_date = 20250922;
  in.selected_last_trading_date = 20250930;
  return in;
}

std::vector<std::int64_t> times(const JsonValue& answer) {
  std::vector<std::int64_t> out;
  for (const JsonValue& t : answer.as_object().at("t").as_array()) out.push_back(static_cast<std::int64_t>(t.as_u64()));
  return out;
}

TEST(HistoricalDerivation, WeeklyBarsCloseByRulesOrByTheirLastRow) {
  Result<JsonValue> got = derive_history_checked(daily_input("1W"));
  ASSERT_TRUE(got) << got.error().code;
  // The complete week closes at the rules' daily close of its last open day;
  // the running week closes at its last row.
  EXPECT_EQ(times(*got), (std::vector<std::int64_t>{china_instant("2025-09-26", 15, 0), china_instant("2025-09-30", 15, 0)}));
  const JsonValue::Object& id = got->as_object().at("ov_futures_history").as_object();
  EXPECT_EQ(id.at("next_open_trading_date").as_string(), "2025-10-09");
  EXPECT_EQ(id.at("published_through_ts").as_u64(), static_cast<std::uint64_t>(china_instant("2025-09-30", 15, 0)));
  // No night session before the first day after the holiday: the next session
  // opens at the start of its first day minute.
  EXPECT_EQ(id.at("published_next_open_ts").as_u64(), static_cast<std::uint64_t>(china_instant("2025-10-09", 9, 0)));
  EXPECT_TRUE(id.at("window_source_exhausted").as_bool());
  EXPECT_FALSE(id.contains("realtime_derivation_ref"));

  // Under the daily-depth calendar only the close time is published.
  DerivationInput depth = daily_input("1W");
  depth.calendar_sha256 = embedded_calendar_depth_identity();
  Result<JsonValue> deep = derive_history_checked(std::move(depth));
  ASSERT_TRUE(deep) << deep.error().code;
  const JsonValue::Object& deep_id = deep->as_object().at("ov_futures_history").as_object();
  EXPECT_EQ(deep_id.at("published_through_ts"), id.at("published_through_ts"));
  EXPECT_TRUE(deep_id.at("published_next_open_ts").is_null());

  Result<JsonValue> three = derive_history_checked(daily_input("3D"));
  ASSERT_TRUE(three) << three.error().code;
  EXPECT_EQ(times(*three).back(), china_instant("2025-09-30", 15, 0));
}

TEST(HistoricalDerivation, TerminalSeriesClosesItsLastWeekByTheRules) {
  // The last row is stamped before the daily close: a running week takes the
  // row's time, a delisted series' last week the rules' close.
  DerivationInput running = daily_input("1W");
  running.rows.back().t = china_instant("2025-09-30", 14, 59);
  Result<JsonValue> open = derive_history_checked(std::move(running));
  ASSERT_TRUE(open) << open.error().code;
  EXPECT_EQ(times(*open).back(), china_instant("2025-09-30", 14, 59));

  DerivationInput delisted = daily_input("1W");
  delisted.rows.back().t = china_instant("2025-09-30", 14, 59);
  delisted.instrument_delisted = true;
  delisted.instrument_terminal_reason = "source_end_verified";
  delisted.instrument_terminal_trading_date = 20250930;
  Result<JsonValue> closed = derive_history_checked(std::move(delisted));
  ASSERT_TRUE(closed) << closed.error().code;
  EXPECT_EQ(times(*closed).back(), china_instant("2025-09-30", 15, 0));
}

TEST(HistoricalDerivation, IncompleteWeekIsSkippedBeforeTheWindowAndRefusedInside) {
  DerivationInput inside = daily_input("1W", {2});  // 2025-09-24 missing
  Result<JsonValue> refused = derive_history_checked(std::move(inside));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "derived_incomplete_daily_group");

  DerivationInput before = daily_input("1W", {2});
  before.request_from = china_instant("2025-09-27", 0, 0);
  Result<JsonValue> skipped = derive_history_checked(std::move(before));
  ASSERT_TRUE(skipped) << skipped.error().code;
  EXPECT_EQ(times(*skipped), (std::vector<std::int64_t>{china_instant("2025-09-30", 15, 0)}));

  // A verified no-trade day covers the missing weekday.
  DerivationInput covered = daily_input("1W", {2});
  Result<JsonValue> with_no_trade = derive_history_checked(std::move(covered), {}, {}, std::vector<std::int32_t>{20250924});
  ASSERT_TRUE(with_no_trade) << with_no_trade.error().code;
  EXPECT_EQ(times(*with_no_trade).size(), 2u);
}

// A verified no-trade date must be an open day without a row, on or before
// the through date, and the list strictly increasing; two rows of one
// trading date are refused.
TEST(HistoricalDerivation, NoTradeDatesAndDuplicateDaysAreChecked) {
  // Rows up to 2025-10-09, the first open day after the National Day holiday.
  const auto through_holiday = [](std::vector<int> skip) {
    DerivationInput in = daily_input("1W", std::move(skip));
    in.rows.push_back(daily_row(china_instant("2025-10-09", 15, 0), 20251009, 110));
    in.through_trading_date = "2025-10-09";
    in.selected_last_trading_date = 20251009;
    return in;
  };
  struct Case {
    const char* name;
    DerivationInput input;
    std::vector<std::int32_t> no_trade;
    const char* code;  // empty: derived
  };
  const Case cases[] = {
      {"covers a missing open day", daily_input("1W", {2}), {20250924}, ""},
      {"a row day", daily_input("1W"), {20250924}, "derived_no_trade_coverage_mismatch"},
      {"a weekend day", daily_input("1W", {2}), {20250924, 20250927}, "derived_no_trade_coverage_mismatch"},
      {"after the through date", daily_input("1W", {2}), {20250924, 20251009}, "derived_no_trade_coverage_mismatch"},
      {"out of order", daily_input("1W", {2, 3}), {20250925, 20250924}, "derived_no_trade_coverage_mismatch"},
      {"repeated", daily_input("1W", {2}), {20250924, 20250924}, "derived_no_trade_coverage_mismatch"},
      {"a closed day", through_holiday({2}), {20250924, 20251001}, "derived_no_trade_coverage_mismatch"},
      {"the holiday input itself", through_holiday({2}), {20250924}, ""},
  };
  for (const Case& c : cases) {
    Result<JsonValue> got = derive_history_checked(c.input, {}, {}, c.no_trade);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().code;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
    }
  }

  DerivationInput twice = daily_input("1W");
  twice.rows.insert(twice.rows.begin() + 2, twice.rows[2]);
  twice.rows[3].t += 1;  // same trading date, another time
  Result<JsonValue> duplicate = derive_history_checked(std::move(twice));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, "derived_base_daily_duplicate");
}

TEST(HistoricalDerivation, MinuteResolutionRegistersTheRealtimePlan) {
  reset_realtime_executor_for_testing();
  const auto minute_input = [] {
    DerivationInput in = daily_input("15");
    in.rows.clear();
    for (int m = 1; m <= 20; ++m) in.rows.push_back(daily_row(china_instant("2025-09-22", 9, m), 20250922, 100 + m));
    in.through_trading_date = "2025-09-22";
    in.selected_last_trading_date = 20250922;
    in.request_from = in.rows.front().t;
    return in;
  };
  Result<JsonValue> got = derive_history_checked(minute_input());
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(times(*got), (std::vector<std::int64_t>{china_instant("2025-09-22", 9, 15), china_instant("2025-09-22", 9, 30)}));
  const JsonValue::Object& id = got->as_object().at("ov_futures_history").as_object();
  const std::string ref = id.at("realtime_derivation_ref").as_string();
  EXPECT_EQ(id.at("realtime_base_resolution").as_string(), "5");
  EXPECT_EQ(id.at("realtime_profile_id").as_string(), "cn-futures-product-night-2300-v1");
  EXPECT_TRUE(realtime_plan_registered(ref));
  Result<JsonValue> again = derive_history_checked(minute_input(), std::string("15"));
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_NE(again->as_object().at("ov_futures_history").as_object().at("realtime_derivation_ref").as_string(), ref);
  reset_realtime_executor_for_testing();
}

// The embedded calendars end on 2026-12-31: the history of that day is served
// with its close time published and the next open day unknown (null), while a
// day past the calendar stays refused.
TEST(HistoricalDerivation, ServesTheCalendarsLastDayWithTheNextOpenDayUnknown) {
  reset_realtime_executor_for_testing();
  const auto last_days = [](const std::string& resolution) {
    DerivationInput in = daily_input(resolution);
    in.rows.clear();
    const char* days[] = {"2026-12-28", "2026-12-29", "2026-12-30", "2026-12-31"};
    for (int i = 0; i < 4; ++i) {
      in.rows.push_back(daily_row(china_instant(days[i], 15, 0), date_to_yyyymmdd(*parse_date_text(days[i])), 100 + i));
    }
    in.through_trading_date = "2026-12-31";
    in.request_from = in.rows.front().t;
    in.request_to = china_instant("2027-01-01", 0, 0);
    in.instrument_first_trading_date = in.selected_first_trading_date = 20261228;
    in.instrument_terminal_trading_date = 20270630;
    in.selected_last_trading_date = 20261231;
    return in;
  };
  const auto last_minutes = [&] {
    DerivationInput in = last_days("15");
    in.rows.clear();
    for (int m = 1; m <= 30; ++m) {
      in.rows.push_back(daily_row(china_instant("2026-12-31", 13, 30 + m), 20261231, 100 + m));
    }
    in.request_from = in.rows.front().t;
    in.instrument_first_trading_date = in.selected_first_trading_date = 20261231;
    return in;
  };
  struct Case {
    const char* name;
    DerivationInput input;
    std::int64_t last_bar;
  };
  const Case cases[] = {
      {"one week", last_days("1W"), china_instant("2026-12-31", 15, 0)},
      {"two days", last_days("2D"), china_instant("2026-12-31", 15, 0)},
      {"one month", last_days("1M"), china_instant("2026-12-31", 15, 0)},
      {"fifteen minutes", last_minutes(), china_instant("2026-12-31", 14, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerivationInput in = c.input;
    Result<JsonValue> got = derive_history_checked(std::move(in));
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(times(*got).back(), c.last_bar);
    const JsonValue::Object& id = got->as_object().at("ov_futures_history").as_object();
    EXPECT_TRUE(id.at("next_open_trading_date").is_null());
    EXPECT_TRUE(id.at("published_next_open_ts").is_null());
    EXPECT_EQ(id.at("published_through_ts").as_u64(), static_cast<std::uint64_t>(china_instant("2026-12-31", 15, 0)));
  }
  reset_realtime_executor_for_testing();

  // A through date past the calendar is still refused.
  DerivationInput past = last_days("1W");
  past.through_trading_date = "2027-01-04";
  Result<JsonValue> refused = derive_history_checked(std::move(past));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "derived_calendar_next_open_missing");
}

TEST(HistoricalDerivation, RefusesInputsThatDisagreeWithTheAuthority) {
  struct Case {
    const char* name;
    void (*change)(DerivationInput&);
    std::optional<std::string> base;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"precompleted rows", [](DerivationInput& in) { in.precompleted_daily_rows.push_back(SourceRow{}); }, {},
       "authority_unexpected_precompleted_daily_rows"},
      {"delisted without reason", [](DerivationInput& in) { in.instrument_delisted = true; }, {},
       "authority_delisted_terminal_proof_required"},
      {"reason without delisting", [](DerivationInput& in) { in.instrument_terminal_reason = "source_end_verified"; },
       {}, "authority_delisted_terminal_proof_required"},
      {"both identities unknown",
       [](DerivationInput& in) { in.calendar_sha256 = in.rule_sha256 = std::string(64, '0'); }, {},
       "authority_calendar_identity_mismatch"},
      {"rules unknown", [](DerivationInput& in) { in.rule_sha256 = std::string(64, '0'); }, {},
       "authority_rule_calendar_identity_mismatch"},
      {"base 15 for 3D", [](DerivationInput&) {}, "15", "derived_edge_not_allowed"},
      {"base 15 for 20", [](DerivationInput& in) { in.resolution = "20"; }, "15", "derived_edge_not_allowed"},
      {"futures canonical", [](DerivationInput& in) { in.canonical = "futures:XSGE:RB2510"; }, {},
       "derived_canonical_invalid"},
      {"empty rows", [](DerivationInput& in) { in.rows.clear(); }, {}, "derived_base_selected_coverage_mismatch"},
      {"selected before the instrument", [](DerivationInput& in) { in.instrument_first_trading_date = 20250923; }, {},
       "derived_base_contract_coverage_invalid"},
      {"selection differs from the rows", [](DerivationInput& in) { in.selected_last_trading_date = 20251001; }, {},
       "derived_base_selected_coverage_mismatch"},
      {"short manifest", [](DerivationInput& in) { in.manifest_sha256.pop_back(); }, {},
       "derived_base_identity_mismatch"},
  };
  for (const Case& c : cases) {
    DerivationInput in = daily_input("3D");
    c.change(in);
    Result<JsonValue> got = derive_history_checked(std::move(in), c.base);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace cme
