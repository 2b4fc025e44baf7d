/*
 * Checks plan_history and handle_history_plan_request against small authority indexes whose ranges
 * and row counts can be worked out by hand. A test takes an index from planner_authority, alters
 * it through planner_instrument or a compatibility edge, plans a window and compares the delivery,
 * the object keys or the error. Case tables put near misses side by side, such as a limit and the
 * value just past it, or a valid edge and copies with one member changed. Times are offsets from
 * kStart, the source start unless a test moves it. Where a test edits one index repeatedly, later
 * steps depend on earlier ones.
 */
#include "history_plan/history_planner.hpp"

#include <gtest/gtest.h>

#include "history_plan/history_plan_test_authority.hpp"

namespace cme {
namespace {

using testing::kDay;
using testing::kStart;
using testing::planner_authority;
using testing::planner_object;

// Returns a reference into the index, so an edit through it changes what the planner sees. The
// index must hold at least one instrument, because the first map entry is dereferenced unchecked.
ResolvedInstrument& planner_instrument(ResolvedAuthorityIndex& a) { return a.instruments.begin()->second; }

// Keeps the order of the plan, so comparing the result checks the order of the objects as well as
// which were chosen.
std::vector<std::string> planned_keys(const HistoryPlan& plan) {
  std::vector<std::string> keys;
  for (const auto& o : plan.objects) keys.push_back(o.key);
  return keys;
}

// Builds an edge that fits exactly this index: the rule hash, calendar hash and engine ABI are
// copied from `a`. Changing any of these in the index afterwards makes the edge stale, so build it
// last.
SourceCompatibility planner_lc5_edge(const ResolvedAuthorityIndex& a) {
  SourceCompatibility e;
  e.edge_id = "tdx-lc5-derived-history-realtime-composition-v1";
  e.eo_source_contract = "tdx_lc5_sparse_vol0_placeholder_v1";
  e.price_mode = "raw_unadjusted";
  e.rule_sha256 = a.rule_sha256;
  e.calendar_sha256 = a.calendar_sha256;
  e.engine_abi = a.engine_abi;
  return e;
}

// A resolution counts as underived only when written exactly like a base period's number: "5" is
// served directly from 5m, while "05" has the same value but is derived. Minute charts derived
// from 5m or 15m need the compatibility edge, while "7" from 1m does not. The base is not always
// the largest divisor on offer: "120" uses 15m although 30m and 60m are listed too.
TEST(HistoryPlanner, BasePeriodAndDerivationOfEachResolution) {
  const std::vector<HistoryObject> objects{planner_object("k1", kStart, kStart + kDay, 10)};
  const std::vector<std::string> periods{"1m", "5m", "15m", "30m", "60m", "1d"};
  struct Case {
    const char* resolution;
    const char* base;  // empty: the error below
    bool derived;
    bool with_edge;
    const char* error;
  };
  // The edge decides "05" and "45": with it they plan, without it they give PeriodUnavailable
  // instead of falling back to the 1m objects. The refused rows pin the limits and the grammar:
  // "365D" passes and "366D" fails, and a plus sign is accepted in "+7" but not in "+1D".
  const Case cases[] = {
      {"1", "1m", false, false, ""},        {"5", "5m", false, false, ""},
      {"15", "15m", false, false, ""},      {"30", "30m", false, false, ""},
      {"60", "60m", false, false, ""},      {"1D", "1d", false, false, ""},
      {"7", "1m", true, false, ""},         {"45", "15m", true, true, ""},
      {"120", "15m", true, true, ""},       {"05", "5m", true, true, ""},
      {"10", "5m", true, true, ""},         {"+7", "1m", true, false, ""},
      {"2D", "1d", true, false, ""},        {"1W", "1d", true, false, ""},
      {"1M", "1d", true, false, ""},        {"365D", "1d", true, false, ""},
      {"05", "", true, false, "PeriodUnavailable"},
      {"45", "", true, false, "PeriodUnavailable"},
      {"0", "", false, false, "ResolutionUnsupported"},
      {"241", "", false, false, "ResolutionUnsupported"},
      {"366D", "", false, false, "ResolutionUnsupported"},
      {"-5", "", false, false, "ResolutionUnsupported"},
      {"1H", "", false, false, "ResolutionUnsupported"},
      {"+1D", "", false, false, "ResolutionUnsupported"},
      {"53W", "", false, false, "ResolutionUnsupported"},
      {"121M", "", false, false, "ResolutionUnsupported"},
      {"", "", false, false, "ResolutionUnsupported"},
  };
  for (const Case& c : cases) {
    ResolvedAuthorityIndex a = planner_authority(objects, periods);
    // The edge is derived from the very index it is added to, so its hashes and ABI match.
    if (c.with_edge) a.source_compatibility.push_back(planner_lc5_edge(a));
    const auto plan = plan_history(a, {"future:XSGE:RB2510", c.resolution, kStart, kStart + 2 * kDay, 5});
    // An empty base marks a row that must be refused; its `derived` value is then never looked at.
    if (*c.base == '\0') {
      ASSERT_FALSE(plan) << c.resolution;
      EXPECT_EQ(history_plan_error_name(plan.error()), c.error) << c.resolution;
      continue;
    }
    ASSERT_TRUE(plan) << c.resolution << ": " << history_plan_error_name(plan.error());
    EXPECT_EQ(plan->base_period, c.base) << c.resolution;
    EXPECT_EQ(plan->requires_derivation, c.derived) << c.resolution;
    EXPECT_EQ(plan->requested_resolution, c.resolution);
    // The plan reports the edge's contract when an edge made the derivation possible, and
    // otherwise the contract of the ordinary source.
    EXPECT_EQ(plan->source_contract, c.with_edge ? "tdx_lc5_sparse_vol0_placeholder_v1" : "tdx-exhq")
        << c.resolution;
  }
}

// Every member the planner compares is spoiled alone, so a failing row names the check that was
// lost. Resolution "10" is used because it derives from 5m and therefore cannot be planned without
// a matching edge.
TEST(HistoryPlanner, Lc5EdgeMustMatchTheAuthorityAndPriceMode) {
  const std::vector<HistoryObject> objects{planner_object("k1", kStart, kStart + kDay, 10)};
  struct Case {
    // Names the row in failure messages, since the altered member is not visible from the function
    // pointer.
    const char* name;
    void (*spoil)(SourceCompatibility&);
  };
  const Case cases[] = {
      {"other edge", [](SourceCompatibility& e) { e.edge_id = "other"; }},
      {"other contract", [](SourceCompatibility& e) { e.eo_source_contract = "x"; }},
      {"other price mode", [](SourceCompatibility& e) { e.price_mode = "back_adjusted"; }},
      {"other rules", [](SourceCompatibility& e) { e.rule_sha256 = "r"; }},
      {"other calendar", [](SourceCompatibility& e) { e.calendar_sha256 = "c"; }},
      {"other abi", [](SourceCompatibility& e) { e.engine_abi = "x"; }},
  };
  for (const Case& c : cases) {
    ResolvedAuthorityIndex a = planner_authority(objects, {"5m"});
    // A fresh edge for each row keeps the change of one row from leaking into the next.
    SourceCompatibility edge = planner_lc5_edge(a);
    c.spoil(edge);
    a.source_compatibility.push_back(edge);
    const auto plan = plan_history(a, {"future:XSGE:RB2510", "10", kStart, kStart + 2 * kDay, 5});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), HistoryPlanError::PeriodUnavailable) << c.name;
  }
  ResolvedAuthorityIndex a = planner_authority(objects, {"5m"});
  SourceCompatibility edge = planner_lc5_edge(a);
  // A second edge id is accepted as well, with the other members left valid, so the id check is a
  // choice between known names and not a single comparison.
  edge.edge_id = "tdx-5m-history-realtime-composition-v1";
  a.source_compatibility.push_back(edge);
  EXPECT_TRUE(plan_history(a, {"future:XSGE:RB2510", "10", kStart, kStart + 2 * kDay, 5}));
}

// Covers callers that reach plan_history without the checks of the operation. The canonical must
// match exactly: RB2511 is not found in an index holding RB2510.
TEST(HistoryPlanner, RequestChecksOfTheDirectCaller) {
  const ResolvedAuthorityIndex a = planner_authority({planner_object("k1", kStart, kStart + kDay, 10)});
  EXPECT_EQ(plan_history(a, {"", "1", kStart, kStart + 10, 1}).error(), HistoryPlanError::RequestInvalid);
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2510", "1", kStart + 10, kStart, 1}).error(),
            HistoryPlanError::RequestInvalid);
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + 10, 0}).error(),
            HistoryPlanError::RequestInvalid);
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2511", "1", kStart, kStart + 10, 1}).error(),
            HistoryPlanError::InstrumentUnknown);
  // Equal ends are a legal window; only `to` below `from` is refused.
  EXPECT_TRUE(plan_history(a, {"future:XSGE:RB2510", "1", kStart + 10, kStart + 10, 1}));
}

// The end of a window is exclusive, so with `to` equal to the source start no bar can lie inside
// it and the answer is a boundary without objects. One second more, kStart + 1, lets the first bar
// in and gives an ordinary plan.
TEST(HistoryPlanner, BoundaryPlanWhenTheWindowEndsAtOrBeforeTheSourceStart) {
  const ResolvedAuthorityIndex a = planner_authority({planner_object("k1", kStart, kStart + kDay, 10)});
  const auto at = plan_history(a, {"future:XSGE:RB2510", "1", kStart - kDay, kStart, 5});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->delivery, PlannedObjectKind::kBoundaryNoData);
  EXPECT_EQ(at->boundary_reason, "before_source_start");
  EXPECT_TRUE(at->objects.empty());
  EXPECT_EQ(at->boundary_next_time, std::nullopt);

  const auto after = plan_history(a, {"future:XSGE:RB2510", "1", kStart - kDay, kStart + 1, 5});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->delivery, PlannedObjectKind::kOrdinary);
  EXPECT_EQ(planned_keys(*after), std::vector<std::string>{"k1"});

  // A boundary is planned even without objects of the base period.
  ResolvedAuthorityIndex empty = planner_authority({});
  // The boundary decision comes before the search for base objects; otherwise this empty index
  // would fail with PeriodUnavailable.
  EXPECT_EQ(plan_history(empty, {"future:XSGE:RB2510", "1", kStart - kDay, kStart, 5})->delivery,
            PlannedObjectKind::kBoundaryNoData);

  // A first trading date outside the calendar is no proof.
  ResolvedAuthorityIndex unprovable = planner_authority({});
  // Both values are set so that only the date can spoil the proof: the window still ends exactly
  // at the source start, yet the plan fails instead of claiming that no data exists.
  planner_instrument(unprovable).stable.first_trading_date = "2019-01-02";
  planner_instrument(unprovable).stable.source_start_ts = kStart;
  EXPECT_EQ(plan_history(unprovable, {"future:XSGE:RB2510", "1", kStart - kDay, kStart, 5}).error(),
            HistoryPlanError::BoundaryProofInvalid);
}

// The steps share one index. First the source start (kStart) is older than the earliest object
// (kStart + 2 days), so the object's date 20210106 replaces the declared 2021-01-04.
TEST(HistoryPlanner, FirstTradingDateComesFromTheEarliestObjectWhenTheStartIsOlder) {
  // The later object is listed first, so taking the first entry instead of the smallest start
  // would give 2021-01-14 and fail.
  ResolvedAuthorityIndex a = planner_authority(
      {planner_object("late", kStart + 10 * kDay, kStart + 11 * kDay, 5, 20210114),
       planner_object("early", kStart + 2 * kDay, kStart + 3 * kDay, 5, 20210106)});
  planner_instrument(a).stable.first_trading_date = "2021-01-04";
  const auto plan = plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + 20 * kDay, 1});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->instrument_first_trading_date, "2021-01-06");

  // Now the source start equals the start of the earliest object, so nothing is missing between
  // them and the declared date stands.
  planner_instrument(a).stable.source_start_ts = kStart + 2 * kDay;
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + 20 * kDay, 1})
                ->instrument_first_trading_date,
            "2021-01-04");
  // The moved source start stays in force here; only the declared date is removed, which leaves
  // the fallback.
  planner_instrument(a).stable.first_trading_date.reset();
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + 20 * kDay, 1})
                ->instrument_first_trading_date,
            "2021-01-04");  // the selected first trading date
}

TEST(HistoryPlanner, ObjectsThatTouchOrShareAKeyConflict) {
  // Object ranges include both ends: the first ends at kStart + 100 and the second starts there,
  // so one second belongs to both and the plan is refused.
  const auto touch = planner_authority({planner_object("a", kStart, kStart + 100, 5),
                                        planner_object("b", kStart + 100, kStart + 200, 5)});
  EXPECT_EQ(plan_history(touch, {"future:XSGE:RB2510", "1", kStart, kStart + 300, 1}).error(),
            HistoryPlanError::ObjectConflict);
  auto twice = planner_authority({planner_object("a", kStart, kStart + 100, 5)});
  // The ranges are 400 seconds apart, so only the repeated key can cause the conflict. It also
  // shows that the current objects are checked together with the instrument's other objects of the
  // period.
  planner_instrument(twice).active.current_objects["1m"] = {planner_object("a", kStart + 500, kStart + 600, 5)};
  EXPECT_EQ(plan_history(twice, {"future:XSGE:RB2510", "1", kStart, kStart + 700, 1}).error(),
            HistoryPlanError::ObjectConflict);
}

// With a known source start, the absence of base objects is an error. Once the start is unknown,
// the same window succeeds as source pending with an empty object list, so callers must look at
// the delivery before using the objects.
TEST(HistoryPlanner, MissingBaseObjectsDependOnTheKnownSourceStart) {
  ResolvedAuthorityIndex a = planner_authority({});
  EXPECT_EQ(plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + kDay, 1}).error(),
            HistoryPlanError::PeriodUnavailable);
  planner_instrument(a).stable.source_start_ts.reset();
  const auto pending = plan_history(a, {"future:XSGE:RB2510", "1", kStart, kStart + kDay, 1});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->delivery, PlannedObjectKind::kSourcePending);
  EXPECT_TRUE(pending->objects.empty());
}

// Objects touching the window are selected first, then older ones are added, newest first, until
// the counted rows reach the countback. For 35, `d`, `c` and `b` give 30 rows, so `a` is needed
// too. The result is listed oldest first whatever the input order.
TEST(HistoryPlanner, SelectionCountsAndCountbackExtension) {
  // Four disjoint objects of 10 rows each, given out of order.
  const std::vector<HistoryObject> objects{
      planner_object("d", kStart + 3000, kStart + 3900, 10), planner_object("a", kStart, kStart + 900, 10),
      planner_object("c", kStart + 2000, kStart + 2900, 10), planner_object("b", kStart + 1000, kStart + 1900, 10)};
  struct Case {
    const char* name;
    std::int64_t from, to;
    std::uint64_t countback;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"window holds enough", kStart + 3000, kStart + 4000, 10, {"d"}},
      {"extension adds the newest older object", kStart + 3000, kStart + 4000, 11, {"c", "d"}},
      {"extension walks back to the oldest", kStart + 3000, kStart + 4000, 35, {"a", "b", "c", "d"}},
      {"exhausted extension stops quietly", kStart + 3000, kStart + 4000, 1000, {"a", "b", "c", "d"}},
      // `d` straddles `from`: selected, counts nothing, so `b` and `c` are added.
      {"straddling object counts nothing", kStart + 3500, kStart + 4000, 15, {"b", "c", "d"}},
      // `d` starts at `to`: selected though none of its bars is in the window.
      {"object starting at to", kStart + 2000, kStart + 3000, 9, {"c", "d"}},
      {"object ending at to counts one fewer", kStart + 2000, kStart + 2900, 10, {"b", "c"}},
  };
  for (const Case& c : cases) {
    const auto plan = plan_history(planner_authority(objects), {"future:XSGE:RB2510", "1", c.from, c.to, c.countback});
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(planned_keys(*plan), c.keys) << c.name;
    EXPECT_EQ(plan->delivery, PlannedObjectKind::kOrdinary) << c.name;
  }
}

// A derived chart needs more base rows than its countback, so the extension works on a scaled
// number. In the minute case the window's object leaves 570 of 670 rows to find, and at 100 rows
// each that takes six more.
TEST(HistoryPlanner, DerivedCountbacksScaleTheBaseBars) {
  // Ten objects of 100 one-minute rows; a 7-minute chart of countback 10.
  std::vector<HistoryObject> minutes;
  for (int i = 0; i < 10; ++i) {
    // Each object spans 900 seconds of a 1000 second step; the gap keeps neighbours from touching
    // and raising ObjectConflict.
    minutes.push_back(planner_object("m" + std::to_string(i), kStart + i * 1000, kStart + i * 1000 + 900, 100));
  }
  const auto plan = plan_history(planner_authority(minutes),
                                 {"future:XSGE:RB2510", "7", kStart + 9000, kStart + 10000, 10});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->objects.size(), 7u);  // 10 * 7 + 600 = 670 rows: the window's 100 and six older objects
  // Daily: (countback + 1) * N capped by the days since the source start + 2.
  std::vector<HistoryObject> days;
  for (int i = 0; i < 10; ++i) {
    days.push_back(planner_object("d" + std::to_string(i), kStart + i * 10 * kDay, kStart + i * 10 * kDay + kDay, 1));
  }
  // The window starts 90 days after the source start, so the cap lies far above the 8 rows wanted
  // and does not take effect here.
  const auto daily = plan_history(planner_authority(days, {"1d"}),
                                  {"future:XSGE:RB2510", "2D", kStart + 90 * kDay, kStart + 95 * kDay, 3});
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->objects.size(), 8u);  // 4 * 2 = 8 base rows: the window's one and seven older
}

// A pack replaces the ordinary objects only if it reaches the latest known bar, starts early
// enough and has enough usable rows. Otherwise planning still succeeds with another delivery.
TEST(HistoryPlanner, HotPackServesTheLatestWindow) {
  const std::vector<HistoryObject> objects{planner_object("a", kStart, kStart + 900, 10),
                                           planner_object("b", kStart + 1000, kStart + 1900, 10)};
  auto with_pack = [&](std::int64_t cov_t_min, std::int64_t cov_t_max, std::uint64_t cov_rows) {
    ResolvedAuthorityIndex a = planner_authority(objects);
    HotPackObject pack;
    pack.key = "hot-key";
    pack.bytes = 50;
    pack.sha256 = std::string(64, 'h');
    pack.rows = 30;
    // The pack's total and its counts per period differ from the coverage rows on purpose, so the
    // checks below can tell which number lands in which member.
    pack.rows_by_period = {{"1m", 20}, {"1d", 10}};
    pack.coverage_by_period["1m"] = HotPackCoverage{cov_rows, cov_t_min, cov_t_max, 20210104, 20210104};
    // A period may be listed without coverage; this must not disturb a request for 1m.
    pack.coverage_by_period["5m"] = std::nullopt;
    planner_instrument(a).active.hot_pack = pack;
    return a;
  };
  struct Case {
    const char* name;
    std::int64_t cov_t_min, cov_t_max;
    std::uint64_t cov_rows;
    std::int64_t from, to;
    std::uint64_t countback;
    bool hot;
  };
  // A bar at `to` lies outside the window: with the latest bar at `to`, 10 covered rows leave 9
  // usable, so countback 10 fails and 9 passes. A pack starting at the source start serves even
  // countback 1000 with 20 rows, because nothing older exists.
  const Case cases[] = {
      {"covers the window", kStart + 1000, kStart + 1900, 10, kStart + 1000, kStart + 2000, 10, true},
      {"latest at to leaves one fewer usable", kStart + 1000, kStart + 1900, 10, kStart + 1000, kStart + 1900, 10,
       false},
      {"latest at to with room", kStart + 1000, kStart + 1900, 10, kStart + 1000, kStart + 1900, 9, true},
      {"pack a second behind the latest", kStart + 1000, kStart + 1899, 10, kStart + 1000, kStart + 2000, 1, false},
      {"window before the pack", kStart + 1000, kStart + 1900, 10, kStart + 500, kStart + 2000, 1, false},
      {"pack from the source start", kStart, kStart + 1900, 20, kStart - 500, kStart + 2000, 1000, true},
      {"too few rows", kStart + 1000, kStart + 1900, 10, kStart + 1000, kStart + 2000, 11, false},
      {"to before the latest", kStart + 1000, kStart + 1900, 10, kStart + 1000, kStart + 1800, 1, false},
  };
  for (const Case& c : cases) {
    const auto plan = plan_history(with_pack(c.cov_t_min, c.cov_t_max, c.cov_rows),
                                   {"future:XSGE:RB2510", "1", c.from, c.to, c.countback});
    ASSERT_TRUE(plan) << c.name;
    // Compared as a yes or no, so a refused pack may be planned as any other delivery.
    EXPECT_EQ(plan->delivery == PlannedObjectKind::kHotPack, c.hot) << c.name;
    if (!c.hot) continue;
    ASSERT_EQ(plan->objects.size(), 1u);
    const PlannedHistoryObject& o = plan->objects[0];
    EXPECT_EQ(o.kind, "hot_pack");
    EXPECT_EQ(o.key, "hot-key");
    EXPECT_EQ(o.rows, 30u);
    EXPECT_EQ(o.segment, "hot");
    EXPECT_EQ(o.trading_month, std::nullopt);
    EXPECT_EQ(o.requested_period, "1m");
    // `rows` is the size of the whole pack, 30, while this is the coverage of the requested period
    // alone.
    EXPECT_EQ(o.requested_period_rows, c.cov_rows);
    EXPECT_EQ(o.expected_latest, kStart + 1900);
    EXPECT_EQ(o.t_min, c.cov_t_min);
    EXPECT_EQ(o.t_max, kStart + 1900);
    EXPECT_EQ(o.rows_by_period.size(), 2u);
  }
}

// The base request is valid and is planned first, so each refusal below is due to the one change
// its row makes.
TEST(HistoryPlanner, OperationChecksContractAndPriceModeAndWritesEveryMember) {
  HistoryPlanRequest request;
  request.authority = planner_authority({planner_object("a", kStart, kStart + 900, 10)});
  request.context.request_id = "r1";
  request.context.target = {"future:XSGE:RB2510", "1", PriceMode::kRawUnadjusted};
  request.context.from = kStart;
  request.context.to = kStart + 1000;
  request.context.countback = 5;
  request.context.window_contract = "orv_countback_lower_bound_v2";

  auto answer = handle_history_plan_request(request);
  ASSERT_TRUE(answer) << answer.error().code;
  const std::string text = write_json(*answer);
  // Absent values must appear as null rather than be left out, because the array and object
  // readers of the plan have no default for them.
  EXPECT_NE(text.find("\"boundary_next_time\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"expected_latest\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"request_id\":\"r1\""), std::string::npos) << text;

  struct Case {
    const char* name;
    void (*spoil)(HistoryPlanRequest&);
    const char* code;
  };
  // The contract is compared byte for byte. Window errors carry the operation's own code instead
  // of RequestInvalid, and an unknown instrument is reported as a price mode mismatch, not
  // InstrumentUnknown. Errors found later by the planner pass through under their own names.
  const Case cases[] = {
      {"contract differs in case", [](HistoryPlanRequest& r) { r.context.window_contract = "ORV_countback_lower_bound_v2"; },
       "executor_window_invalid"},
      {"contract trailing blank", [](HistoryPlanRequest& r) { r.context.window_contract += " "; },
       "executor_window_invalid"},
      {"countback 0", [](HistoryPlanRequest& r) { r.context.countback = 0; }, "executor_window_invalid"},
      {"to before from", [](HistoryPlanRequest& r) { r.context.to = r.context.from - 1; }, "executor_window_invalid"},
      {"unknown instrument", [](HistoryPlanRequest& r) { r.context.target.canonical = "future:XSGE:RB2511"; },
       "executor_price_mode_mismatch"},
      {"other price mode", [](HistoryPlanRequest& r) { r.context.target.price_mode = PriceMode::kBackAdjusted; },
       "executor_price_mode_mismatch"},
      {"planner error", [](HistoryPlanRequest& r) { r.context.target.resolution = "1H"; }, "ResolutionUnsupported"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that changes do not add up over the rows.
    HistoryPlanRequest r = request;
    c.spoil(r);
    const auto got = handle_history_plan_request(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace cme
