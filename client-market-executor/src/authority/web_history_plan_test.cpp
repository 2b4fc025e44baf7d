/*
 * Installs small hand-built roots in the authority store and checks the plans, answers and error
 * codes that come back. A base root with one month contract serves the raw cases, and a second
 * builder extends it with a continuous series and its components for back adjustment. The fixture
 * installs the base root before each test and empties the store afterwards; tests that need
 * another root edit a copy and install it in its place. Expected times derive from one day, its
 * close and the night open that follows, so those constants must stay consistent.
 */
#include "authority/web_history_plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "authority/resolved_index.hpp"
#include "authority/web_authority_store.hpp"
#include "back_adjustment/back_adjustment_test_document.hpp"
#include "derive/rule_assets.hpp"

namespace cme {
namespace {

// Midnight UTC, not midnight at UTC+8; the offsets below are therefore UTC times of day, 07:00 for
// the close and 13:01 for the night bar.
constexpr std::int64_t kWebPlanDay = 1758067200;             // 2025-09-17 00:00 UTC
constexpr std::int64_t kWebPlanClose = kWebPlanDay + 25200;  // 15:00 at UTC+8, the day session's last bar
constexpr std::int64_t kWebPlanNight = kWebPlanDay + 46860;  // 21:01 at UTC+8, next trading day's first bar
const std::string kWebPlanRoot(64, '9');
const std::string kWebPlanCanonical = "future:XSGE:RB2510";

// One instrument with one one-minute object ending on the close of 2025-09-17.
VerifiedWebAuthority web_plan_root() {
  // Stable and active parts, object and day fields all describe the same single day, so the
  // planner's selected last day and the day found from the last bar agree.
  VerifiedWebAuthority v;
  v.body.revision = 1;
  v.root_sha256 = kWebPlanRoot;
  ResolvedAuthorityIndex& a = v.index;
  a.generation = "gen-web";
  a.release_revision = 1;
  // Differs from the root digest on purpose: the execution context must carry this one, and equal
  // values would hide a mix-up.
  a.manifest_sha256 = std::string(64, 'm');
  a.through_trading_date = "2025-09-30";
  // Taken from the embedded rules and calendar, because planning looks up its session engine by
  // these digests and fails when they match none.
  a.rule_sha256 = embedded_rules_identity_current();
  a.calendar_sha256 = embedded_calendar_identity();
  a.engine_abi = "client-market-executor-v1";
  ResolvedInstrument inst;
  inst.stable.canonical = kWebPlanCanonical;
  inst.stable.revision = 1;
  inst.stable.first_trading_date = "2025-09-17";
  inst.stable.source_start_ts = kWebPlanDay;
  HistoryObject o;
  o.key = "objects/rb2510-1m";
  o.bytes = 10;
  o.sha256 = std::string(64, 'a');
  o.period = "1m";
  o.segment = "sealed";
  o.trading_month = "2025-09";
  o.rows = 60;
  // Sixty one-minute bars span 59 steps, 59 * 60 = 3540 seconds, so the first bar is at 14:01 and
  // the last at 15:00.
  o.t_min = kWebPlanClose - 3540;
  o.t_max = kWebPlanClose;
  o.first_trading_date = 20250917;
  o.last_trading_date = 20250917;
  inst.stable.sealed_objects["1m"] = {o};
  inst.active.canonical = kWebPlanCanonical;
  inst.active.price_mode = "raw_unadjusted";
  inst.active.source_contract = "tdx-exhq";
  inst.active.selected_first_trading_date = "2025-09-17";
  inst.active.selected_last_trading_date = "2025-09-17";
  inst.coverage.stable_instrument_sha256 = std::string(64, 's');
  a.instruments[kWebPlanCanonical] = inst;
  // Runs once the index is filled. Tests that edit the index afterwards call it again before
  // installing.
  EXPECT_TRUE(index_content_identity(a));
  v.instruments[kWebPlanCanonical].canonical = kWebPlanCanonical;
  v.instruments[kWebPlanCanonical].instrument_kind = "month";
  return v;
}

// The window opens at 14:50, ten minutes before the close and inside the only object. `to` is the
// value most tests vary, and a countback of 0 makes the window invalid.
FuturesReadContext web_plan_context(std::int64_t to, std::uint64_t countback = 10) {
  FuturesReadContext c;
  c.request_id = "page-1";
  c.target = {kWebPlanCanonical, "1", PriceMode::kRawUnadjusted};
  c.from = kWebPlanClose - 600;
  c.to = to;
  c.countback = countback;
  c.plan_revision = kWebPlanRoot;
  c.window_contract = "orv_countback_lower_bound_v2";
  return c;
}

class WebHistoryPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { install(web_plan_root()); }
  void TearDown() override { reset_web_authority_store_for_testing(); }
  // The store is emptied first, so a loop can install differing roots under the same digest one
  // after another. The assertion leaves only this helper, not the test that calls it.
  static void install(VerifiedWebAuthority v) {
    reset_web_authority_store_for_testing();
    auto r = install_web_authority(std::move(v), std::nullopt);
    ASSERT_TRUE(r) << r.error().code;
  }
};

TEST_F(WebHistoryPlanTest, RawPlanCutoverAndHistoryOnly) {
  struct Case {
    const char* name;
    std::int64_t to;
    bool history_only;
  };
  // The three ends sit on the two edges of the rule. Close + 1 just covers the last bar, so the
  // next session is not consulted; the night bar's own time still excludes that bar; one second
  // later includes it.
  const Case cases[] = {
      {"window ends at the close", kWebPlanClose + 1, true},
      {"window ends before the next session", kWebPlanNight, true},
      {"window reaches the next session", kWebPlanNight + 1, false},
  };
  for (const Case& c : cases) {
    auto plan = plan_web_history(web_plan_context(c.to));
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().code;
    // The 15:00 bar belongs to the session of its own calendar day, so the cutover stays on the
    // 17th for each window.
    EXPECT_EQ(plan->source_cutover_trading_day, "2025-09-17") << c.name;
    EXPECT_EQ(plan->history_only, c.history_only) << c.name;
    EXPECT_EQ(plan->back_adjustment, std::nullopt);
    EXPECT_EQ(plan->execution_context.plan_revision, std::string(64, 'm'));
    EXPECT_EQ(plan->execution_context.target.price_mode, PriceMode::kRawUnadjusted);
    EXPECT_EQ(plan->history.objects.size(), 1u);
  }
  const std::string text = write_json(write_web_history_plan(*plan_web_history(web_plan_context(kWebPlanNight))));
  // The two names can be matched as one piece of text because the writer puts members in name
  // order, not in the order they were set.
  EXPECT_NE(text.find("\"adjustment_through_trading_date\":null,\"back_adjustment\":null"), std::string::npos) << text;
}

TEST_F(WebHistoryPlanTest, AnswerCarriesTheRootsCatalogBindingWarnings) {
  struct Case {
    std::vector<std::string> warnings;
    const char* written;
  };
  // The empty list must still be written as an array, not as null or a missing member.
  const Case cases[] = {
      {{}, R"("catalog_binding_warnings":[])"},
      {{"future:XSGE:AU0", "future:XSGE:RB0"}, R"("catalog_binding_warnings":["future:XSGE:AU0","future:XSGE:RB0"])"},
  };
  for (const Case& c : cases) {
    VerifiedWebAuthority v = web_plan_root();
    // The warnings lie outside the index, so its identity need not be computed again.
    v.catalog_binding_warnings = c.warnings;
    install(std::move(v));
    auto answer = handle_web_history_plan_request({web_plan_context(kWebPlanNight), false});
    ASSERT_TRUE(answer) << answer.error().code;
    const std::string text = write_json(*answer);
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    std::vector<std::string> members;
    for (const auto& [name, value] : answer->as_object()) members.push_back(name);
    // Compares the whole list of names, so an added, dropped or renamed member fails here.
    EXPECT_EQ(members, (std::vector<std::string>{"adjustment_through_trading_date", "back_adjustment",
                                                 "catalog_binding_warnings", "context", "execution_context", "history",
                                                 "history_only", "source_cutover_trading_day"}));
  }
}

TEST_F(WebHistoryPlanTest, SourcePendingIsNeverHistoryOnly) {
  VerifiedWebAuthority v = web_plan_root();
  // Without a start time the planner cannot settle the history and reports it as pending on the
  // source.
  v.index.instruments[kWebPlanCanonical].stable.source_start_ts.reset();
  ASSERT_TRUE(index_content_identity(v.index));
  install(std::move(v));
  // The same window is history only with the base root, so the false below comes from the delivery
  // alone.
  auto plan = plan_web_history(web_plan_context(kWebPlanClose + 1));
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ(plan->history.delivery, PlannedObjectKind::kSourcePending);
  EXPECT_FALSE(plan->history_only);
}

TEST_F(WebHistoryPlanTest, RefusalsAndTheRetainedHold) {
  FuturesReadContext unknown = web_plan_context(kWebPlanNight);
  // A well-formed digest that no installed root has.
  unknown.plan_revision = std::string(64, '8');
  EXPECT_EQ(plan_web_history(unknown).error().code, "web_authority_not_installed");
  // Retain with an unknown revision pins nothing.
  EXPECT_EQ(handle_web_history_plan_request({unknown, true}).error().code, "web_authority_not_installed");
  // The hold itself failed, so there must be no entry left under the request's id.
  EXPECT_TRUE(web_authority_store_view_for_testing()->holds.empty());

  FuturesReadContext bad_window = web_plan_context(kWebPlanNight, 0);
  // Countback 0 fails the window check although root and instrument are both known.
  EXPECT_EQ(plan_web_history(bad_window).error().code, "web_history_window_invalid");
  // A failed plan releases its pin.
  EXPECT_EQ(handle_web_history_plan_request({bad_window, true}).error().code, "web_history_window_invalid");
  // Here the hold did succeed before planning failed, so an empty list shows that the handler gave
  // it back.
  EXPECT_TRUE(web_authority_store_view_for_testing()->holds.empty());
  // A good plan keeps it until the caller releases.
  ASSERT_TRUE(handle_web_history_plan_request({web_plan_context(kWebPlanNight), true}));
  // Holds are kept under the request id, which the context builder sets to "page-1".
  EXPECT_EQ(web_authority_store_view_for_testing()->holds.count("page-1"), 1u);

  FuturesReadContext other = web_plan_context(kWebPlanNight);
  // Raw requests meet the unknown instrument at the index lookup; the adjusted path reports the
  // same code from the metadata lookup.
  other.target.canonical = "future:XSGE:RB2511";
  EXPECT_EQ(plan_web_history(other).error().code, "web_history_instrument_unknown");
  FuturesReadContext unsupported = web_plan_context(kWebPlanNight);
  // Shows a planner error passing through with its prefix.
  unsupported.target.resolution = "1H";
  EXPECT_EQ(plan_web_history(unsupported).error().code, "web_history_plan:ResolutionUnsupported");
  // A back-adjusted request reads the metadata, which has no adjustment document.
  FuturesReadContext adjusted = web_plan_context(kWebPlanNight);
  adjusted.target.price_mode = PriceMode::kBackAdjusted;
  EXPECT_EQ(plan_web_history(adjusted).error().code, "web_history_back_adjustment_unavailable");
}

// The continuous "future:XSGE:RB0" with the two-roll authority, its daily
// object and the three component contracts' daily objects.
VerifiedWebAuthority web_plan_adjusted_root(const std::string& index_through) {
  // Starts from the base root, so the month contract stays installed beside the added instruments.
  // `index_through` decides whether the adjustment's through date, 2025-03-01, needs an
  // observation.
  VerifiedWebAuthority v = web_plan_root();
  v.index.through_trading_date = index_through;
  auto add = [&](const std::string& canonical, const std::string& kind, char digest) {
    // Copies the base instrument with its one-minute object, which the "1" resolution plan uses;
    // the daily object is added only for the digest checks.
    ResolvedInstrument inst = v.index.instruments.at(kWebPlanCanonical);
    inst.stable.canonical = canonical;
    inst.active.canonical = canonical;
    HistoryObject daily = inst.stable.sealed_objects["1m"].front();
    daily.key = "objects/" + canonical + "-1d";
    daily.period = "1d";
    // The digest must equal the one the authority document names for the instrument: 'c' repeated
    // for the continuous series, 'f' repeated for each component.
    daily.sha256 = std::string(64, digest);
    daily.trading_month.reset();
    inst.stable.sealed_objects["1d"] = {daily};
    v.index.instruments[canonical] = inst;
    v.instruments[canonical].canonical = canonical;
    v.instruments[canonical].instrument_kind = kind;
  };
  add(std::string(testing::kAuthorityContinuous), "continuous", 'c');
  for (const char* code : {"future:XSGE:RB2501", "future:XSGE:RB2502", "future:XSGE:RB2503"}) add(code, "month", 'f');
  v.instruments[std::string(testing::kAuthorityContinuous)].back_adjustment = testing::authority_document();
  EXPECT_TRUE(index_content_identity(v.index));
  return v;
}

// Agrees with the authority document in every compared member: series, through day 20250301,
// current contract and authority digest. Changing one of them is enough to turn it into a
// mismatch.
JsonValue web_plan_observation() {
  JsonValue o = JsonValue::object();
  o.set("schema", "cn-futures-current-mapping-v1");
  o.set("continuous", testing::kAuthorityContinuous);
  o.set("trading_date", 20250301);
  o.set("active_contract", "future:XSGE:RB2503");
  o.set("authority_sha256", std::string(64, 'a'));
  return o;
}

TEST_F(WebHistoryPlanTest, BackAdjustmentChecksTheDailyObjectsAndTheObservation) {
  using Spoil = std::function<void(VerifiedWebAuthority&)>;
  const std::string continuous(testing::kAuthorityContinuous);
  struct Case {
    const char* name;
    std::string index_through;
    Spoil spoil;
    const char* code;  // the answer; empty: the plan, back-adjusted by the authority
  };
  const Case cases[] = {
      {"no metadata", "2025-03-01", [&](VerifiedWebAuthority& v) { v.instruments.erase(continuous); },
       "web_history_instrument_unknown"},
      {"continuous with two daily objects", "2025-03-01",
       [&](VerifiedWebAuthority& v) {
         // The second object is a copy with the same digest in the other map, so it is the count
         // over both maps that fails, not the digest.
         auto& list = v.index.instruments[continuous].active.current_objects["1d"];
         list.push_back(v.index.instruments[continuous].stable.sealed_objects["1d"].front());
         list.back().key += "-2";
       },
       "web_history_adjustment_continuous_daily_mismatch"},
      {"continuous kind is month", "2025-03-01",
       [&](VerifiedWebAuthority& v) { v.instruments[continuous].instrument_kind = "month"; },
       "web_history_adjustment_continuous_daily_mismatch"},
      {"component without metadata", "2025-03-01",
       [&](VerifiedWebAuthority& v) { v.instruments.erase("future:XSGE:RB2502"); },
       "web_history_adjustment_component_daily_mismatch"},
      {"component of another digest", "2025-03-01",
       [&](VerifiedWebAuthority& v) {
         // Changes the index side and leaves the document alone; the component still has exactly
         // one daily object, but of another digest.
         v.index.instruments["future:XSGE:RB2501"].stable.sealed_objects["1d"].front().sha256 = std::string(64, '0');
       },
       "web_history_adjustment_component_daily_mismatch"},
      {"through after the index without observation", "2025-02-28", [](VerifiedWebAuthority&) {},
       "web_history_adjustment_observation_missing"},
      {"observation of another contract", "2025-02-28",
       [&](VerifiedWebAuthority& v) {
         JsonValue o = web_plan_observation();
         // Only the contract differs, so the observation is complete and well formed and still
         // refused.
         o.set("active_contract", "future:XSGE:RB2502");
         v.instruments[continuous].mapping_observation = o;
       },
       "web_history_adjustment_observation_mismatch"},
      {"observation confirms", "2025-02-28",
       [&](VerifiedWebAuthority& v) { v.instruments[continuous].mapping_observation = web_plan_observation(); }, ""},
      {"through equal to the index needs none", "2025-03-01", [](VerifiedWebAuthority&) {}, ""},
  };
  // Each case spoils a fresh root, so no change carries over to the next one.
  for (const Case& c : cases) {
    VerifiedWebAuthority v = web_plan_adjusted_root(c.index_through);
    c.spoil(v);
    // The spoilers may have edited the index, so its identity is computed again before the
    // install.
    ASSERT_TRUE(index_content_identity(v.index));
    install(std::move(v));
    FuturesReadContext context = web_plan_context(kWebPlanNight);
    context.target.canonical = continuous;
    context.target.price_mode = PriceMode::kBackAdjusted;
    const auto got = plan_web_history(context);
    if (*c.code != '\0') {
      // A plan that unexpectedly succeeds compares as an empty code and fails the check, without
      // reading an error that is not there.
      EXPECT_EQ(got ? "" : got.error().code, c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().code;
    // The two rolls as suffix sums, from the authority's coverage start.
    const BackAdjustmentPlan offsets{20250102, std::string(64, 'a'), {{20250110, 1.5}, {20250210, -1.0}}};
    EXPECT_EQ(got->back_adjustment, offsets) << c.name;
    EXPECT_EQ(got->adjustment_through_trading_date, "2025-03-01") << c.name;
    EXPECT_EQ(got->execution_context.target.price_mode, PriceMode::kRawUnadjusted) << c.name;
    EXPECT_EQ(got->context.target.price_mode, PriceMode::kBackAdjusted) << c.name;
    // The through date is before the object's day: the cutover stays on it.
    EXPECT_EQ(got->source_cutover_trading_day, "2025-09-17") << c.name;
    EXPECT_EQ(got->history.objects.size(), 1u) << c.name;
  }
}

TEST(WebHistoryAdjustmentBoundary, NoneOnOrBeforeTheFirstDayElseTheCoverageStart) {
  // Equal days already need no cut; the coverage day has to be later than the first day.
  EXPECT_EQ(*web_history_adjustment_boundary(kWebPlanCanonical, "1m", "2025-09-17", "2025-09-17"), std::nullopt);
  // Midnight at UTC+8 of the coverage day: 1758067200 - 28800 = 1758038400.
  EXPECT_EQ(*web_history_adjustment_boundary(kWebPlanCanonical, "1d", "2025-09-16", "2025-09-17"),
            kWebPlanDay - 28800);
  // The first bar of the 2025-09-17 session: 21:01 at UTC+8 the evening before.
  EXPECT_EQ(*web_history_adjustment_boundary(kWebPlanCanonical, "1m", "2025-09-16", "2025-09-17"),
            kWebPlanNight - 86400);
  // "2025-9x" sorts after "2025-09-16", since '9' is above '0', so it passes the early return and
  // reaches the date parser that refuses it.
  EXPECT_EQ(web_history_adjustment_boundary(kWebPlanCanonical, "1d", "2025-09-16", "2025-9x").error().code,
            "web_history_adjustment_coverage_invalid");
}

}  // namespace
}  // namespace cme
