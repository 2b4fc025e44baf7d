#include "derive/derived_edge_admission.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "derive/calendar_date.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/derivation_test_plans.hpp"
#include "derive/rule_assets.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

using testing::sample_plan;

// `execution` null: the binding has no execution text.
JsonValue binding(const std::string& canonical, JsonValue adjustment,
                  const char* execution = "shared_signed_authority_v1") {
  JsonValue b = JsonValue::object();
  b.set("canonical_id", canonical);
  b.set("history_price_mode", "back_adjusted");
  b.set("back_adjustment", std::move(adjustment));
  if (execution) b.set("back_adjustment_execution", execution);
  return b;
}

JsonValue sound_adjustment() {
  JsonValue a = JsonValue::object();
  a.set("coverage_from_trading_date", 20250101);
  a.set("authority_sha256", std::string(64, 'b'));
  JsonValue offset = JsonValue::object();
  offset.set("effective_trading_date", 20250110);
  offset.set("offset", 1.5);
  a.set("offsets", JsonValue(JsonValue::Array{offset}));
  return a;
}

TEST(DerivedEdgeAdmission, AdmitsOnlyDerivableEdgesOfMatchingPlans) {
  struct Case {
    const char* name;
    std::string resolution;
    std::function<void(ClientDerivationPlan&)> change;
    std::string canonical = "future:XSGE:RB2510";
    const char* code;  // empty: admitted
  };
  const std::string rb0 = "future:XSGE:RB0";
  const std::vector<Case> cases = {
      {"minute plan", "15", [](ClientDerivationPlan&) {}, "future:XSGE:RB2510", ""},
      {"3D", "3D", [](ClientDerivationPlan&) {}, "future:XSGE:RB2510", ""},
      {"1W", "1W", [](ClientDerivationPlan&) {}, "future:XSGE:RB2510", ""},
      {"1D is no derived edge", "3D", [](ClientDerivationPlan& p) { p.resolution = "1D", p.multiplier = 1; },
       "future:XSGE:RB2510", "derived_edge_not_allowed"},
      {"3D with multiplier 4", "3D", [](ClientDerivationPlan& p) { p.multiplier = 4; }, "future:XSGE:RB2510",
       "derived_edge_not_allowed"},
      {"base 15, multiplier 20", "15", [](ClientDerivationPlan& p) { p.base_resolution = "15", p.multiplier = 20; },
       "future:XSGE:RB2510", "derived_edge_not_allowed"},
      {"base 15, multiplier 30", "15", [](ClientDerivationPlan& p) { p.base_resolution = "15", p.multiplier = 30; },
       "future:XSGE:RB2510", ""},
      {"time label", "15", [](ClientDerivationPlan& p) { p.time_label = "bar_start"; }, "future:XSGE:RB2510",
       "derived_plan_invalid"},
      {"other canonical", "15", [](ClientDerivationPlan&) {}, "future:XSGE:RB2601", "derived_plan_invalid"},
      {"adapter", "15", [](ClientDerivationPlan& p) { p.adapter_id = "x"; }, "future:XSGE:RB2510",
       "derived_plan_invalid"},
      {"request before coverage", "15", [](ClientDerivationPlan& p) { p.request.from = p.base_data_coverage.from - 1; },
       "future:XSGE:RB2510", "derived_plan_invalid"},
      {"negative from compared as 0", "15",
       [](ClientDerivationPlan& p) { p.request.from = -5, p.base_data_coverage.from = 0; }, "future:XSGE:RB2510", ""},
      {"countback 0", "15", [](ClientDerivationPlan& p) { p.request.countback = 0; }, "future:XSGE:RB2510",
       "derived_plan_invalid"},
      {"back-adjusted dated contract", "3D",
       [](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(p.canonical_id, sound_adjustment());
       },
       "future:XSGE:RB2510", "derived_plan_invalid"},
      {"back-adjusted continuous day plan", "3D",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment());
       },
       rb0, ""},
      {"back-adjusted continuous minute plan", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment());
       },
       rb0, ""},
      {"minute plan with an unknown member in the adjustment", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         JsonValue a = sound_adjustment();
         a.set("extra", 1);
         p.base_plan = binding(rb0, a);
       },
       rb0, "derived_plan_invalid"},
      {"day plan with the same binding", "3D",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         JsonValue a = sound_adjustment();
         a.set("extra", 1);
         p.base_plan = binding(rb0, a);
       },
       rb0, ""},
      {"minute plan without the execution text", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment(), nullptr);
       },
       rb0, "derived_plan_invalid"},
      {"minute plan with an unknown execution text", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment(), "shared_signed_authority_v2");
       },
       rb0, "derived_plan_invalid"},
      {"minute plan with the descriptor execution text", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment(), "verified_cdn_descriptor_v1");
       },
       rb0, ""},
      {"day plan without the execution text", "3D",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         p.base_plan = binding(rb0, sound_adjustment(), nullptr);
       },
       rb0, ""},
      {"minute plan whose adjustment does not apply", "15",
       [&](ClientDerivationPlan& p) {
         p.price_mode = "back_adjusted";
         JsonValue a = sound_adjustment();
         a.set("authority_sha256", std::string(64, 'B'));
         p.base_plan = binding(rb0, a);
       },
       rb0, "derived_plan_invalid"},
  };
  for (const Case& c : cases) {
    ClientDerivationPlan plan = sample_plan(c.resolution, c.canonical == "future:XSGE:RB2601" ? "future:XSGE:RB2510" : c.canonical);
    c.change(plan);
    Result<void> got = admit_derived_edge(plan, c.canonical, plan.resolution);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().code;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
    }
  }
}

TEST(DerivationPlanIdentity, BaseIdentityMatchesOnlyTheCallersBase) {
  struct Case {
    const char* name;
    std::function<void(ClientDerivationPlan&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as built", [](ClientDerivationPlan&) {}, true},
      {"upper-case manifest",
       [](ClientDerivationPlan& p) {
         p.base_identity.manifest_sha256 = std::string(64, 'A');
       },
       false},  // differs from the caller's manifest
      {"empty generation", [](ClientDerivationPlan& p) { p.base_identity.generation.clear(); }, false},
      {"lc5 contract on base 1", [](ClientDerivationPlan& p) { p.base_resolution = "1"; }, false},
      {"proof over another column order",
       [](ClientDerivationPlan& p) { std::swap(p.base_identity.columns[1], p.base_identity.columns[2]); }, false},
      {"through date", [](ClientDerivationPlan& p) { p.base_data_coverage.through_trading_date = "2025-12-30"; },
       false},
      {"no-trade digest over another order",
       [](ClientDerivationPlan& p) {
         p.base_data_coverage.verified_no_trade_dates = {20251002, 20251001};
         ClientDerivationPlan q = p;
         q.base_data_coverage.verified_no_trade_dates = {20251001, 20251002};
         p.base_data_coverage.no_trade_coverage_sha256 = verified_no_trade_coverage_sha256(q);
       },
       false},
  };
  for (const Case& c : cases) {
    ClientDerivationPlan plan = sample_plan("15");
    c.change(plan);
    Result<void> got = check_derived_base_identity(plan, "g1", testing::kManifest, "2025-12-31", base_columns());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().code, "derived_base_identity_mismatch") << c.name;
    }
  }
  // The nine-column layout passes when the caller holds the same nine, and an
  // upper-case manifest passes the form check when the caller's matches.
  ClientDerivationPlan plan = sample_plan("1W");
  std::vector<std::string> nine = base_columns();
  nine.insert(nine.begin(), "period");
  const std::string upper(64, 'A');
  plan.base_identity.columns = nine;
  plan.base_identity.manifest_sha256 = upper;
  plan.base_identity.compatibility_proof_sha256 =
      compatibility_proof_sha256(plan.base_identity.row_semantics, plan.base_identity.source_contract,
                                 plan.base_identity.coverage_policy, 20250917, 20251231, "g1", upper, nine);
  EXPECT_TRUE(check_derived_base_identity(plan, "g1", upper, "2025-12-31", nine).has_value());
  plan.base_identity.manifest_sha256[5] = 'g';
  EXPECT_FALSE(check_derived_base_identity(plan, "g1", plan.base_identity.manifest_sha256, "2025-12-31", nine));
}

// The proof against a digest worked out apart from the engine, over the text
// "minute_sparse_vol0_placeholder_v1|tdx_lc5_sparse_vol0_placeholder_v1|
// calendar_open_day_has_source_or_verified_no_trade_v1|20250917|20251231|g1|
// a...a|t,open,high,low,close,vol,open_interest,trading_date".
TEST(DerivationPlanIdentity, CompatibilityProofOfAKnownBase) {
  const BaseIdentityTexts texts = base_identity_texts("minute", "5", false);
  EXPECT_EQ(texts.source_contract, "tdx_lc5_sparse_vol0_placeholder_v1");
  EXPECT_EQ(compatibility_proof_sha256(texts.row_semantics, texts.source_contract, texts.coverage_policy, 20250917,
                                       20251231, "g1", std::string(64, 'a'), base_columns()),
            "05b1d12c531a8933e081568b69d37fe9c3de2f529dac48e1bf9d9e674743f5f8");
  const BaseIdentityTexts daily = base_identity_texts("week", "1D", true);
  EXPECT_EQ(daily.row_semantics, "native_daily_observation_v1");
  EXPECT_EQ(daily.source_contract, "tdx-exhq-native-daily-v1");
  EXPECT_EQ(daily.coverage_policy, "observed_daily_calendar_v1");
}

TEST(DerivationPlanIdentity, SelectedCoverageAndEmbeddedCalendar) {
  std::vector<SourceRow> rows(2);
  rows[0].trading_date = 20251010;
  rows[1].trading_date = 20251009;
  EXPECT_TRUE(check_selected_coverage(rows, 20251009, 20251010));
  EXPECT_FALSE(check_selected_coverage(rows, 20251009, 20251011));
  EXPECT_TRUE(check_selected_coverage({}, 0, 0));
  EXPECT_FALSE(check_selected_coverage({}, 20251009, 20251009));

  ClientDerivationPlan plan = sample_plan("3D");
  EXPECT_TRUE(select_embedded_calendar(plan).has_value());
  plan.calendar_valid_from = "2010-01-01";  // the daily-depth edition's range under the default version
  Result<std::string_view> got = select_embedded_calendar(plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "derived_calendar_identity_mismatch");
}

}  // namespace
}  // namespace cme

namespace cme {
namespace {

TEST(DerivationPlanIdentity, TerminalNoTradeTailNeedsEveryOpenDayVerified) {
  const CalendarAsset calendar = *read_calendar_asset(*calendar_json_by_sha256(embedded_calendar_identity()));
  const Date terminal = *parse_date_text("2025-12-24");
  const auto plan_with = [](std::vector<std::int32_t> verified, std::string tail_date, std::string kind) {
    ClientDerivationPlan p = testing::sample_plan("3D");
    p.kind = std::move(kind);
    p.source_boundary.terminal_trading_date = "20251224";
    p.base_data_coverage.verified_no_trade_dates = std::move(verified);
    p.base_data_coverage.no_trade_coverage_sha256 = verified_no_trade_coverage_sha256(p);
    TerminalNoTradeTail tail{std::move(tail_date), "source_end_verified", ""};
    tail.coverage_sha256 = terminal_no_trade_tail_sha256(p, tail);
    p.source_boundary.terminal_no_trade_tail = tail;
    return p;
  };
  struct Case {
    const char* name;
    ClientDerivationPlan plan;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"both open days verified", plan_with({20251225, 20251226}, "20251226", "day"), true},
      {"one open day missing", plan_with({20251226}, "20251226", "day"), false},
      {"tail on the terminal date", plan_with({}, "20251224", "day"), false},
      {"tail on the through date", plan_with({20251225, 20251226, 20251229, 20251230, 20251231}, "20251231", "day"),
       false},
      {"tail on a minute plan", plan_with({20251225, 20251226}, "20251226", "minute"), false},
  };
  for (const Case& c : cases) {
    Result<std::optional<Date>> got = check_terminal_no_trade_tail(c.plan, calendar, terminal);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(**got, *parse_date_text("2025-12-26")) << c.name;
    } else {
      EXPECT_EQ(got.error().code, "derived_terminal_no_trade_tail_invalid") << c.name;
    }
  }
  EXPECT_EQ(*check_terminal_no_trade_tail(testing::sample_plan("3D"), calendar, terminal), std::nullopt);
}

}  // namespace
}  // namespace cme

namespace cme {
namespace {

// A tail nearly five years after the terminal date, with a verified list that
// holds a million other dates before the open days it must name: the answer
// comes from one reading of the list, and one open day left out still fails.
TEST(DerivationPlanIdentity, TerminalNoTradeTailOverALongListAndALongGap) {
  const CalendarAsset calendar = *read_calendar_asset(*calendar_json_by_sha256(embedded_calendar_identity()));
  const DateSet closed = *parse_date_set(calendar.closed_dates);
  const Date terminal = *parse_date_text("2021-01-04");
  const Date tail_day = *parse_date_text("2025-12-26");
  std::vector<std::int32_t> open_days;
  for (std::optional<Date> x = add_days(terminal, 1); x && *x <= tail_day; x = add_days(*x, 1)) {
    if (is_open_day(*x, closed)) open_days.push_back(date_to_yyyymmdd(*x));
  }
  ASSERT_GT(open_days.size(), 1000u);
  const auto plan_with = [&](std::vector<std::int32_t> verified) {
    ClientDerivationPlan p = testing::sample_plan("3D");
    p.source_boundary.terminal_trading_date = "20210104";
    p.base_data_coverage.verified_no_trade_dates = std::move(verified);
    p.base_data_coverage.no_trade_coverage_sha256 = verified_no_trade_coverage_sha256(p);
    TerminalNoTradeTail tail{"20251226", "source_end_verified", ""};
    tail.coverage_sha256 = terminal_no_trade_tail_sha256(p, tail);
    p.source_boundary.terminal_no_trade_tail = tail;
    return p;
  };
  struct Case {
    const char* name;
    std::size_t left_out;  // index into open_days, or npos
    bool ok;
  };
  const Case cases[] = {
      {"every open day, in reverse, after a million others", std::string::npos, true},
      {"one open day in the middle left out", 600, false},
      {"the last open day left out", open_days.size() - 1, false},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> verified(1'000'000, 20200101);
    for (std::size_t i = open_days.size(); i-- > 0;) {
      if (i != c.left_out) verified.push_back(open_days[i]);
    }
    verified.push_back(open_days.front());  // a repeat counts once
    Result<std::optional<Date>> got = check_terminal_no_trade_tail(plan_with(std::move(verified)), calendar, terminal);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(**got, tail_day) << c.name;
    } else {
      EXPECT_EQ(got.error().code, "derived_terminal_no_trade_tail_invalid") << c.name;
    }
  }
}

}  // namespace
}  // namespace cme

namespace cme {
namespace {

// Each failure code of the rule identity check, from a plan of the embedded
// rules changed in one place (or the rules changed under it).
TEST(DerivationPlanIdentity, PlanRuleIdentityCodes) {
  const RuleAsset rules = *read_rule_asset(**rules_json_by_sha256(embedded_rules_identity_current()));
  struct Case {
    const char* name;
    std::function<void(ClientDerivationPlan&, RuleAsset&)> edit;
    const char* code;  // empty: passes
  };
  const Case cases[] = {
      {"as made", [](ClientDerivationPlan&, RuleAsset&) {}, ""},
      {"rules digest unknown", [](ClientDerivationPlan& p, RuleAsset&) { p.rule_sha256 = std::string(64, '0'); },
       "derived_rule_identity_mismatch"},
      {"rules version differs", [](ClientDerivationPlan& p, RuleAsset&) { p.rule_version = "2026-11-27.2"; },
       "derived_rule_identity_mismatch"},
      {"profile not in the rules", [](ClientDerivationPlan& p, RuleAsset&) { p.profile_id = "cn-futures-none-v1"; },
       "derived_rule_profile_unknown"},
      {"profile starts on another day",
       [](ClientDerivationPlan& p, RuleAsset&) { p.rule_effective_from = "2025-09-18"; }, "derived_rule_range_mismatch"},
      {"profile ends where the rules do not",
       [](ClientDerivationPlan& p, RuleAsset&) { p.rule_effective_through = "2030-01-01"; },
       "derived_rule_range_mismatch"},
      {"canonical of a stock", [](ClientDerivationPlan& p, RuleAsset&) { p.canonical_id = "stock:XSHG:600000"; },
       "derived_canonical_invalid"},
      {"canonical of two pieces", [](ClientDerivationPlan& p, RuleAsset&) { p.canonical_id = "future:XSGE"; },
       "derived_canonical_invalid"},
      {"product without an assignment", [](ClientDerivationPlan& p, RuleAsset&) { p.canonical_id = "future:XSGE:QQ2510"; },
       "derived_rule_assignment_missing"},
      {"assignments gone from the rules", [](ClientDerivationPlan&, RuleAsset& r) { r.assignments.clear(); },
       "derived_rule_assignment_missing"},
  };
  for (const Case& c : cases) {
    ClientDerivationPlan plan = testing::sample_plan("15");
    RuleAsset edited = rules;
    c.edit(plan, edited);
    auto got = check_plan_rule_identity(plan, edited);
    if (*c.code == '\0') {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().code;
      EXPECT_EQ(got->first.id, plan.profile_id) << c.name;
      EXPECT_EQ(got->second.profile, plan.profile_id) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

// The binding as the plan text carries it: a repeated member of the plan or of
// an offset is seen only in the parsed document.
TEST(DerivedEdgeAdmission, ABindingPlanThatRepeatsAMemberIsRefused) {
  const std::string sound = write_json(binding("future:XSGE:RB0", sound_adjustment()));
  const struct {
    const char* name;
    std::string from, to;
    const char* code;  // empty: admitted
  } cases[] = {
      {"as written", "", "", ""},
      {"offsets twice", R"("offsets":[)", R"("offsets":[],"offsets":[)", "derived_plan_invalid"},
      {"authority twice", R"("authority_sha256":)", R"("authority_sha256":"x","authority_sha256":)",
       "derived_plan_invalid"},
      {"offset of an offset twice", R"("offset":1.5)", R"("offset":1.5,"offset":1.5)", "derived_plan_invalid"},
      {"back_adjustment twice", R"("back_adjustment":)", R"("back_adjustment":null,"back_adjustment":)",
       "derived_plan_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = sound;
    if (!c.from.empty()) {
      const std::size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.from.size(), c.to);
    }
    auto doc = JsonDocument::parse(text);
    ASSERT_TRUE(doc) << text;
    ClientDerivationPlan plan = sample_plan("15", "future:XSGE:RB0");
    plan.price_mode = "back_adjusted";
    plan.base_plan = read_derivation_binding(doc->root());
    Result<void> got = admit_derived_edge(plan, "future:XSGE:RB0", plan.resolution);
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().code << " " << text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

}  // namespace
}  // namespace cme
