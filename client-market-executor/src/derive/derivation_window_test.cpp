#include "derive/derivation_window.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "derive/calendar_test_support.hpp"
#include "derive/derivation_test_plans.hpp"
#include "history_plan/authority_boundary.hpp"

namespace cme {
namespace {

// A plan whose base selection is empty because the window lies before the
// source, with the source starting on `first` (an eight-digit date).
ClientDerivationPlan before_source_plan(const std::string& resolution, std::int32_t first) {
  ClientDerivationPlan p = testing::sample_plan(resolution);
  p.base_data_coverage.selection_empty_reason = "before_source_range";
  p.base_data_coverage.expected_first_trading_date = 0;
  p.base_data_coverage.expected_last_trading_date = 0;
  p.source_boundary.start_trading_date = std::to_string(first);
  p.source_boundary.start_coverage_sha256 =
      source_boundary_coverage_sha256("source_start", p.source_boundary.start_trading_date, p);
  return p;
}

// The caller's inputs as the plan was made for them, with no rows and the
// source starting on `first`.
DerivationWindowInput planned_input(const ClientDerivationPlan& plan, std::int32_t first) {
  DerivationWindowInput in;
  in.canonical = plan.canonical_id;
  in.resolution = plan.resolution;
  in.request_from = plan.request.from;
  in.request_to = plan.request.to;
  in.request_countback = plan.request.countback;
  in.instrument_first_trading_date = first;
  in.instrument_terminal_trading_date = 20251231;
  in.generation = "g1";
  in.through_trading_date = "2025-12-31";
  return in;
}

Result<JsonValue> derive_before_source(const ClientDerivationPlan& plan, std::int32_t first) {
  return derive_history_window(plan, planned_input(plan, first));
}

// The rules put RB on its night profile from 2025-09-17; the calendar covers
// 2021-01-01 .. 2026-12-31. Minute plans need the first date inside both,
// day and week plans only inside the calendar.
TEST(DerivationWindow, BeforeSourceAnswerNeedsAProvableFirstTradingDate) {
  struct Case {
    const char* resolution;
    std::int32_t first;
    const char* code;  // empty: the before-source no-data answer
  };
  const Case cases[] = {
      {"15", 20250917, ""},
      {"15", 20250916, "authority_boundary_rule_range_missing"},
      {"15", 20201231, "authority_boundary_calendar_range_missing"},
      {"3D", 20250916, ""},
      {"1W", 20210104, ""},
      {"1W", 20201231, "authority_boundary_calendar_range_missing"},
      {"1W", 20270104, "authority_boundary_calendar_range_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resolution) + " " + std::to_string(c.first));
    Result<JsonValue> got = derive_before_source(before_source_plan(c.resolution, c.first), c.first);
    if (*c.code != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(got->as_object().at("s").as_string(), "no_data");
    const JsonValue& id = got->as_object().at("ov_futures_history");
    EXPECT_EQ(id.as_object().at("source_boundary").as_string(), "before_source_start");
    EXPECT_EQ(id.as_object().at("instrument_first_trading_date").as_u64(), static_cast<std::uint64_t>(c.first));
    EXPECT_TRUE(id.as_object().at("window_source_exhausted").as_bool());
  }
}

// The refusals of a plan that does not match the caller's source, request,
// rules or selection, over the sample minute plan and no rows unless given.
TEST(DerivationWindow, RefusesAPlanThatDisagreesWithItsInputs) {
  using Change = std::function<void(ClientDerivationPlan&, DerivationWindowInput&)>;
  const auto reseal = [](ClientDerivationPlan& p) {
    SourceBoundary& b = p.source_boundary;
    b.start_coverage_sha256 = source_boundary_coverage_sha256("source_start", b.start_trading_date, p);
    b.terminal_coverage_sha256 = source_boundary_coverage_sha256(b.terminal_reason, b.terminal_trading_date, p);
  };
  const std::int64_t before_rules = testing::china_instant("2025-09-04", 0, 0);
  struct Case {
    const char* name;
    Change change;
    const char* code;  // empty: an answer
  };
  const Case cases[] = {
      {"as planned", [](auto&, auto&) {}, ""},
      {"an unknown terminal reason, sealed",
       [&](auto& p, auto&) {
         p.source_boundary.terminal_reason = "expired";
         reseal(p);
       },
       "derived_source_boundary_mismatch"},
      {"start not verified", [](auto& p, auto&) { p.source_boundary.start_verified = false; },
       "derived_source_boundary_mismatch"},
      {"another first trading date", [](auto&, auto& in) { in.instrument_first_trading_date = 20250918; },
       "derived_source_boundary_mismatch"},
      {"another terminal trading date", [](auto&, auto& in) { in.instrument_terminal_trading_date = 20251230; },
       "derived_source_boundary_mismatch"},
      {"a start digest of another date", [](auto& p, auto&) { p.source_boundary.start_coverage_sha256[0] ^= 1; },
       "derived_source_boundary_mismatch"},
      {"countback one more", [](auto&, auto& in) { ++in.request_countback; }, "derived_request_binding_mismatch"},
      {"another end", [](auto&, auto& in) { --in.request_to; }, "derived_request_binding_mismatch"},
      {"no rows, asked from before the rules",
       [&](auto& p, auto& in) { p.request.from = in.request_from = before_rules; }, "historical_rule_coverage_missing"},
      {"only a row from before the rules",
       [](auto&, auto& in) {
         SourceRow row;
         row.t = testing::china_instant("2025-09-16", 9, 1);
         row.open = row.high = row.low = row.close = 10;
         row.volume = 1;
         row.trading_date = 20250916;
         in.rows.push_back(row);
       },
       "historical_rule_coverage_missing"},
      {"before the source, with an expected coverage",
       [&](auto& p, auto&) {
         p.base_data_coverage.selection_empty_reason = "before_source_range";
         reseal(p);
       },
       "derived_empty_selection_coverage_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientDerivationPlan plan = testing::sample_plan("15");
    DerivationWindowInput in = planned_input(plan, 20250917);
    c.change(plan, in);
    Result<JsonValue> got = derive_history_window(plan, std::move(in));
    if (*c.code == '\0') {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(got->as_object().at("s").as_string(), "no_data");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

TEST(AuthorityBoundary, ChecksIdentitiesDateCalendarAndRuleRange) {
  const std::string rules = embedded_rules_identity_current();
  const std::string calendar = embedded_calendar_identity();
  const std::string unknown(64, '0');
  struct Case {
    const char* name;
    const char* canonical;
    const char* resolution;
    const char* date;
    std::string rules;
    std::string calendar;
    bool derived;
    const char* code;  // empty: proven
  };
  const Case cases[] = {
      {"minute inside both", "future:XSGE:RB2510", "15", "2025-09-17", rules, calendar, true, ""},
      {"unknown rules", "future:XSGE:RB2510", "15", "2025-09-17", unknown, calendar, true,
       "authority_boundary_rule_calendar_identity_mismatch"},
      {"unknown calendar", "future:XSGE:RB2510", "15", "2025-09-17", rules, unknown, true,
       "authority_boundary_rule_calendar_identity_mismatch"},
      {"date unreadable", "future:XSGE:RB2510", "15", "2025-13-01", rules, calendar, true,
       "authority_boundary_trading_date_invalid"},
      {"before the calendar", "future:XSGE:RB2510", "15", "2020-12-31", rules, calendar, false,
       "authority_boundary_calendar_range_missing"},
      {"not derived skips the rules", "futures:XSGE", "bad", "2021-01-04", rules, calendar, false, ""},
      {"resolution outside the grammar", "future:XSGE:RB2510", "241", "2025-09-17", rules, calendar, true,
       "derived_edge_not_allowed"},
      {"canonical of two parts", "future:RB2510", "15", "2025-09-17", rules, calendar, true,
       "derived_canonical_invalid"},
      {"product not assigned", "future:XSGE:QQ2510", "15", "2025-09-17", rules, calendar, true,
       "derived_rule_assignment_missing"},
      {"minute before the rules", "future:XSGE:RB2510", "5", "2025-09-16", rules, calendar, true,
       "authority_boundary_rule_range_missing"},
      {"daily base before the rules", "future:XSGE:RB2510", "2D", "2025-09-16", rules, calendar, true, ""},
  };
  for (const Case& c : cases) {
    Result<void> got = check_authority_boundary(c.canonical, c.resolution, c.date, c.rules, c.calendar, c.derived);
    if (*c.code == '\0') {
      EXPECT_TRUE(got) << c.name << ": " << got.error().code;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace cme
