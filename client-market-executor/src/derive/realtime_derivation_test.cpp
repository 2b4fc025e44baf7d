#include "derive/realtime_derivation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "derive/calendar_test_support.hpp"
#include "derive/derivation_test_plans.hpp"
#include "derive/rule_assets.hpp"
#include "embedded_assets.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

// Minute end hh:mm of 2025-11-04 (a Tuesday) in China time.
std::int64_t at(int hour, int minute) { return testing::china_instant("2025-11-04", hour, minute); }

RealtimeWireBar wire_bar(std::int64_t t, double close) {
  RealtimeWireBar b;
  b.t = t;
  b.open = 100;
  b.high = std::max(100.0, close);
  b.low = std::min(100.0, close);
  b.close = close;
  b.volume = 1;
  return b;
}

class RealtimeDerivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_realtime_executor_for_testing();
    plan_ = testing::sample_plan("15");
    ref_ = *register_realtime_derivation_plan(plan_, plan_.canonical_id, plan_.resolution);
  }
  void TearDown() override { reset_realtime_executor_for_testing(); }

  RealtimeDerivationRequest request(std::string operation, std::uint64_t revision,
                                    std::string client = "client-01") const {
    RealtimeDerivationRequest r;
    r.operation = std::move(operation);
    r.plan_ref = ref_;
    r.client_instance_id = std::move(client);
    r.canonical_id = plan_.canonical_id;
    r.resolution = plan_.resolution;
    r.base_resolution = plan_.base_resolution;
    r.trading_day = "2025-11-04";
    r.subscription_generation = 1;
    r.revision = revision;
    r.as_of_ns = revision;
    r.completeness = "complete";
    r.coverage_epoch = std::string(64, 'C');
    r.rule_version = plan_.rule_version;
    r.rule_sha256 = plan_.rule_sha256;
    return r;
  }
  RealtimeDerivationRequest update(std::uint64_t revision, RealtimeWireBar b) const {
    RealtimeDerivationRequest r = request("update", revision);
    r.bar = std::move(b);
    return r;
  }
  // The derived bars' (t, close) pairs, or the code.
  static std::string run(RealtimeDerivationRequest r) {
    Result<JsonValue> got = derive_realtime_bars(std::move(r));
    if (!got) return got.error().code;
    std::string out;
    for (const JsonValue& b : got->as_object().at("bars").as_array()) {
      EXPECT_EQ(b.as_object().at("trading_date").as_string(), "2025-11-04");
      EXPECT_EQ(b.as_object().at("symbol").as_string(), "future:XSGE:RB2510");
      out += std::to_string(b.as_object().at("t").as_u64()) + ":" +
             write_json(b.as_object().at("close")) + " ";
    }
    return out;
  }

  ClientDerivationPlan plan_;
  std::string ref_;
};

TEST_F(RealtimeDerivationTest, SnapshotThenUpdatesFoldIntoTheClientState) {
  const std::int64_t b1 = at(9, 15), b2 = at(9, 30);
  RealtimeDerivationRequest snap = request("snapshot", 5);
  snap.bars = {wire_bar(at(9, 2), 101), wire_bar(at(9, 1), 102)};
  EXPECT_EQ(run(snap), std::to_string(b1) + ":101.0 ");

  struct Step {
    const char* name;
    RealtimeDerivationRequest request;
    std::string answer;
  };
  RealtimeDerivationRequest bad = update(6, wire_bar(at(9, 3), 103));
  bad.bar->open = 0;
  RealtimeDerivationRequest wrong_day = update(6, wire_bar(at(9, 3), 103));
  wrong_day.bar->trading_date = "2025-11-05";
  RealtimeDerivationRequest lower_snapshot = request("snapshot", 1);
  lower_snapshot.bars = {wire_bar(at(9, 20), 110)};
  RealtimeDerivationRequest two_bars = request("update", 9);
  two_bars.bars = {wire_bar(at(9, 20), 1)};
  two_bars.bar = wire_bar(at(9, 20), 1);
  const std::vector<Step> steps = {
      {"same t replaces", update(6, wire_bar(at(9, 2), 104)), std::to_string(b1) + ":104.0 "},
      {"later t appends", update(6, wire_bar(at(9, 16), 105)), std::to_string(b1) + ":104.0 " + std::to_string(b2) + ":105.0 "},
      {"earlier t regresses", update(7, wire_bar(at(9, 15), 106)), "realtime_derived_bar_regression"},
      {"bad bar is refused", bad, "realtime_derived_bar_invalid"},
      {"bar of another day", wrong_day, "realtime_derived_bar_invalid"},
      {"state survives the bad bar", update(7, wire_bar(at(9, 17), 107)),
       std::to_string(b1) + ":104.0 " + std::to_string(b2) + ":107.0 "},
      {"lower revision update", update(6, wire_bar(at(9, 18), 108)), "realtime_derived_state_identity_mismatch"},
      {"update with bars", two_bars, "realtime_derived_update_shape_invalid"},
      {"lower revision snapshot resets", lower_snapshot, std::to_string(b2) + ":110.0 "},
      {"updates continue from the reset", update(2, wire_bar(at(9, 21), 111)), std::to_string(b2) + ":111.0 "},
  };
  for (const Step& s : steps) EXPECT_EQ(run(s.request), s.answer) << s.name;
}

// The reference is the digest of the plan's identity parts, the rule's end date
// among them, whether or not the plan names one.
TEST(RealtimeDerivationRef, DigestsEveryIdentityPartIncludingTheRuleEnd) {
  ClientDerivationPlan plan = testing::sample_plan("15");
  plan.canonical_id = "future:XSGE:RB2510";
  plan.resolution = "15";
  plan.base_resolution = "5";
  plan.multiplier = 3;
  plan.profile_id = "cn-futures-product-night-2300-v1";
  plan.rule_version = "2026-11-27.1";
  plan.rule_sha256 = std::string(64, 'c');
  plan.rule_effective_from = "2025-09-17";
  plan.base_identity.generation = "g1";
  plan.base_identity.manifest_sha256 = std::string(64, 'a');
  // Digests of "realtime-client-v1|future:XSGE:RB2510|15|5|3|cn-futures-product-night-2300-v1|
  // 2026-11-27.1|c...c|2025-09-17|<through>|g1|a...a", worked out apart from the engine.
  plan.rule_effective_through.reset();
  EXPECT_EQ(realtime_derivation_ref(plan), "a600c1be78a0fbacb894f8c0e5724d0882ca5ec791ca13654816f4f0062052cb");
  // Short (in-place) and long (allocated) texts: both must still be alive when hashed.
  const std::pair<std::string, std::string> ends[] = {
      {"2026-12-31", "25e5cf34ca1cab20e5fa23df3a547da605829e47d4f6e88cb916e9e6c1082375"},
      {"2026-12-31 trading day, long form", "cd44bf99724f255972cf74232d1928006428a7ab3f5409f0b4b91961cd4ced51"},
  };
  for (const auto& [through, digest] : ends) {
    plan.rule_effective_through = through;
    EXPECT_EQ(realtime_derivation_ref(plan), digest) << through;
  }
}

// A stored plan checked against the rules it names, one part broken per case.
TEST(RealtimeDerivationRule, RefusesAPlanTheRulesDoNotBear) {
  Result<RuleAsset> rules = read_rule_asset(embedded::cn_rules_2026_11_27());
  ASSERT_TRUE(rules);
  const RealtimeDerivationPlan sound{"future:XSGE:RB2510", "15", "5", "cn-futures-product-night-2300-v1",
                                     "2026-11-27.1", embedded_rules_identity_current(), "2025-09-17", std::nullopt,
                                     3};
  struct Case {
    const char* name;
    std::function<void(RealtimeDerivationPlan&)> change;
    const char* day;
    const char* code;  // empty: the plan's profile
  };
  const Case cases[] = {
      {"as planned", [](auto&) {}, "2025-11-04", ""},
      {"first day of the rules", [](auto&) {}, "2025-09-17", ""},
      {"a day before the rules", [](auto&) {}, "2025-09-16", "historical_rule_coverage_missing"},
      {"another rules version", [](auto& p) { p.rule_version = "x"; }, "2025-11-04",
       "realtime_derived_rule_identity_mismatch"},
      {"rules of no known digest", [](auto& p) { p.rule_sha256 = std::string(64, '0'); }, "2025-11-04",
       "realtime_derived_rule_identity_mismatch"},
      {"an unknown profile", [](auto& p) { p.profile_id = "cn-futures-product-night-9999-v1"; }, "2025-11-04",
       "realtime_derived_profile_unknown"},
      {"another start", [](auto& p) { p.rule_effective_from = "2025-09-18"; }, "2025-11-04",
       "realtime_derived_rule_range_mismatch"},
      {"an end the profile does not have", [](auto& p) { p.rule_effective_through = "2026-12-31"; }, "2025-11-04",
       "realtime_derived_rule_range_mismatch"},
      {"no contract in the canonical", [](auto& p) { p.canonical_id = "future:XSGE"; }, "2025-11-04",
       "realtime_derived_canonical_invalid"},
      {"a product the rules do not list", [](auto& p) { p.canonical_id = "future:XZZZ:QQ2510"; }, "2025-11-04",
       "realtime_derived_assignment_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeDerivationPlan plan = sound;
    c.change(plan);
    Result<RuleProfile> got = check_realtime_rule(plan, *rules, *parse_date_text(c.day));
    if (*c.code == '\0') {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(got->id, "cn-futures-product-night-2300-v1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

TEST_F(RealtimeDerivationTest, RequestShapeAndPlanChecks) {
  struct Case {
    const char* name;
    void (*change)(RealtimeDerivationRequest&);
    const char* code;
  };
  const std::vector<Case> cases = {
      {"7-byte instance", [](RealtimeDerivationRequest& r) { r.client_instance_id = "abcdefg"; },
       "realtime_derived_request_invalid"},
      {"129-byte instance", [](RealtimeDerivationRequest& r) { r.client_instance_id = std::string(129, 'a'); },
       "realtime_derived_request_invalid"},
      {"instance with |", [](RealtimeDerivationRequest& r) { r.client_instance_id = "abcd|efgh"; },
       "realtime_derived_request_invalid"},
      {"base 3", [](RealtimeDerivationRequest& r) { r.base_resolution = "3"; }, "realtime_derived_request_invalid"},
      {"63-digit epoch", [](RealtimeDerivationRequest& r) { r.coverage_epoch.pop_back(); },
       "realtime_derived_request_invalid"},
      {"generation 0", [](RealtimeDerivationRequest& r) { r.subscription_generation = 0; },
       "realtime_derived_request_invalid"},
      {"trading day", [](RealtimeDerivationRequest& r) { r.trading_day = "2025/11/04"; },
       "realtime_derived_trading_day_invalid"},
      {"unknown plan", [](RealtimeDerivationRequest& r) { r.plan_ref = std::string(64, '0'); },
       "realtime_derivation_plan_missing"},
      {"other resolution", [](RealtimeDerivationRequest& r) { r.resolution = "30"; },
       "realtime_derivation_plan_mismatch"},
      {"update before a snapshot", [](RealtimeDerivationRequest& r) { r.operation = "update", r.bar = RealtimeWireBar{}; },
       "realtime_derived_snapshot_missing"},
      {"snapshot with a bar", [](RealtimeDerivationRequest& r) { r.bar = RealtimeWireBar{}; },
       "realtime_derived_snapshot_shape_invalid"},
      {"two bars at one t", [](RealtimeDerivationRequest& r) { r.bars = {RealtimeWireBar{60}, RealtimeWireBar{60}}; },
       "realtime_derived_base_time_invalid"},
      {"operation", [](RealtimeDerivationRequest& r) { r.operation = "patch"; }, "realtime_derived_operation_invalid"},
      {"valid instance of 8 bytes", [](RealtimeDerivationRequest& r) { r.client_instance_id = "a-b.c_d9"; }, ""},
  };
  for (const Case& c : cases) {
    RealtimeDerivationRequest r = request("snapshot", 1);
    c.change(r);
    EXPECT_EQ(run(r), c.code) << c.name;
  }
  EXPECT_EQ(realtime_state_count_for_testing(), 1u);  // only the valid snapshot was stored
  ClientDerivationPlan day = testing::sample_plan("3D");
  Result<std::string> refused = register_realtime_derivation_plan(day, day.canonical_id, day.resolution);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "realtime_derived_edge_not_allowed");
}

TEST_F(RealtimeDerivationTest, PlansAndStatesAreEvictedFirstInFirstOut) {
  // 513 client states: the first one is gone, the rest are kept.
  for (int i = 0; i < 513; ++i) {
    ASSERT_EQ(run(request("snapshot", 1, "client-" + std::to_string(1000 + i))), "") << i;
  }
  EXPECT_EQ(realtime_state_count_for_testing(), 512u);
  RealtimeDerivationRequest first = update(1, wire_bar(at(9, 1), 101));
  first.client_instance_id = "client-1000";
  EXPECT_EQ(run(first), "realtime_derived_snapshot_missing");

  // Re-registering keeps one entry; a plan differing only in its request
  // shares the reference. 256 further plans evict the first with its states,
  // and only its: the second plan's state stays and still derives.
  ClientDerivationPlan same = plan_;
  same.request.countback = 99;
  EXPECT_EQ(*register_realtime_derivation_plan(same, same.canonical_id, same.resolution), ref_);
  std::string second_ref;
  for (int i = 0; i < 256; ++i) {
    ClientDerivationPlan other = plan_;
    other.base_identity.generation = "gen-" + std::to_string(i);
    std::string ref = *register_realtime_derivation_plan(other, other.canonical_id, other.resolution);
    if (i == 0) {
      second_ref = ref;
      RealtimeDerivationRequest kept = request("snapshot", 1, "client-kept");
      kept.plan_ref = second_ref;
      ASSERT_EQ(run(kept), "");
    }
  }
  EXPECT_FALSE(realtime_plan_registered(ref_));
  EXPECT_TRUE(realtime_plan_registered(second_ref));
  EXPECT_EQ(realtime_state_count_for_testing(), 1u);
  RealtimeDerivationRequest later = update(2, wire_bar(at(9, 2), 102));
  later.client_instance_id = "client-kept";
  later.plan_ref = second_ref;
  const std::string derived = run(later);
  EXPECT_NE(derived.find(":102"), std::string::npos) << derived;
}

TEST_F(RealtimeDerivationTest, AFailedHolderLeavesTheExecutorUnusable) {
  EXPECT_THROW(hold_realtime_executor_lock_for_testing([] { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_EQ(run(request("snapshot", 1)), "realtime_executor_lock_poisoned");
  Result<std::string> registered = register_realtime_derivation_plan(plan_, plan_.canonical_id, plan_.resolution);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code, "realtime_executor_lock_poisoned");
}

}  // namespace
}  // namespace cme
