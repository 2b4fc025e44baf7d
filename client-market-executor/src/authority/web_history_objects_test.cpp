/*
 * Runs the history answer and the live projection end to end against a small web authority
 * installed for each test. The plan is made first, matching objects are derived from it, and the
 * answers are compared with a direct execution, with the JSON request entry and with expected
 * members. Cases that need another root empty the authority store and install their own. Live days
 * go into the source session store under an owner name, and the projection reads them back by that
 * name. Both stores are global, so they are reset between tests.
 */
#include "authority/web_history_objects.hpp"

#include <gtest/gtest.h>

#include "authority/web_root_test_fixture.hpp"
#include "executor_api/executor_api.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "futures_session/futures_source_test_fixture.hpp"
#include "futures_window/source_days.hpp"
#include "history_execution/history_execution.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using cme::testing::end_at;
using cme::testing::kWebRootClose;
using cme::testing::last_end;

// `SetUp` installs the default root and clears the sessions, and `TearDown` clears both stores, so
// a root installed inside a test does not reach the next one. The default context begins 600
// seconds, ten one-minute bars, before `kWebRootClose`.
class WebHistoryObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cme::testing::install_web_root_rb2510();
    reset_source_session_store_for_testing();
  }
  void TearDown() override {
    reset_web_authority_store_for_testing();
    reset_source_session_store_for_testing();
  }
  static FuturesReadContext context() { return cme::testing::web_root_context(kWebRootClose - 600, last_end() + 1); }
  // Gives `owner` a full snapshot of five minutes, end_at(0) to end_at(4). The ASSERT leaves only
  // this helper when it fails; the calling test carries on.
  static void apply_live_day(std::string_view owner, FuturesViewIdentity identity) {
    std::vector<FuturesMinute> minutes;
    for (std::size_t i = 0; i < 5; ++i) minutes.push_back(cme::testing::source_minute(end_at(i), 2, 3100));
    auto r = apply_source_session(owner, std::move(identity), cme::testing::full_snapshot(minutes), std::nullopt);
    ASSERT_TRUE(r) << r.error().code;
  }
};

// Returns the member as JSON text, so strings keep their quotes and null reads "null". A missing
// member gives the bare word absent, which no JSON value is written as, so the two cases stay
// apart.
std::string wh_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = value_member(v, name);
  return m ? write_json(*m) : "absent";
}

// The plan, the planned objects, the live days to read, the history bars
// and the live day projected onto the same chart.
TEST_F(WebHistoryObjectsTest, PlanObjectsSourceDaysAndProjection) {
  auto plan = plan_web_history(context());
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->history.objects.size(), 1u);
  auto objects = cme::testing::web_root_objects(*plan);

  auto answer = serve_web_history_objects(context(), objects);
  ASSERT_TRUE(answer) << answer.error().code;
  // The same objects run straight through the execution with the plan's own context. Equal times
  // and closes show that moving the start up to the first row changes nothing in the bars.
  auto direct = execute_history_objects(plan->history, plan->execution_context, objects);
  ASSERT_TRUE(direct) << direct.error().code;
  EXPECT_EQ(wh_member(*answer, "t"), wh_member(*direct, "t"));
  EXPECT_EQ(wh_member(*answer, "c"), wh_member(*direct, "c"));
  EXPECT_EQ(wh_member(*answer, "ov_request_context"), write_json(write_futures_read_context(context())));
  EXPECT_EQ(wh_member(*answer, "ov_futures_calendar_basis"), "null");
  const JsonValue& history = answer->as_object().at("ov_futures_history");
  EXPECT_EQ(wh_member(history, "web_authority_sha256"), "\"" + cme::testing::kWebRootSha + "\"");
  EXPECT_EQ(wh_member(history, "request_from"), std::to_string(kWebRootClose - 600));
  EXPECT_EQ(wh_member(history, "request_to"), std::to_string(last_end() + 1));
  EXPECT_EQ(wh_member(history, "request_countback"), "10");
  // No rows were cut, so the adjustment members are left out, not set to null.
  EXPECT_EQ(wh_member(history, "pending_reason"), "absent");

  // The same through the entry, the objects as request text.
  JsonValue request = JsonValue::object();
  request.set("operation", JsonValue("web_history_objects"));
  request.set("context", write_futures_read_context(context()));
  JsonValue objects_json = JsonValue::array();
  for (const auto& o : objects) objects_json.push_back(write_decoded_history_object(o));
  request.set("objects", std::move(objects_json));
  // Compares whole texts, so member order and number format through the request entry must match
  // the direct answer exactly.
  EXPECT_EQ(execute_request_json(write_json(request)), R"({"ok":true,"value":)" + write_json(*answer) + "}");

  // The time is passed as nanoseconds in text form: nine zeros after the seconds value.
  auto days = plan_futures_source_days(context(), std::to_string(last_end()) + "000000000", {}, {});
  ASSERT_TRUE(days) << days.error().code;
  EXPECT_EQ(wh_member(*days, "source_days"), R"(["2025-11-04"])");

  apply_live_day("page", cme::testing::rb_identity());
  auto projection = project_web_source("page", context(), {});
  ASSERT_TRUE(projection) << projection.error().code;
  EXPECT_EQ(wh_member(*projection, "delivery"), R"("source_projection_v2")");
  EXPECT_EQ(wh_member(*projection, "base_period"), R"("1m")");
  EXPECT_EQ(wh_member(*projection, "source_compatibility_edge"), R"("web-exhq-rb-1m")");
  // The last of the five applied minutes. `native_daily` below is null because the base period is
  // "1m".
  EXPECT_EQ(wh_member(*projection, "observed_through"), std::to_string(end_at(4)));
  EXPECT_EQ(wh_member(*projection, "native_daily"), "null");
  EXPECT_EQ(projection->as_object().at("bars").as_array().size(), 5u);
  // This operation takes its arguments as an array: name, owner, context and calendar basis. The
  // empty basis matches the {} passed in the direct call.
  const std::string reply = execute_request_json(R"(["web_source_projection","page",)" +
                                                 write_json(write_futures_read_context(context())) +
                                                 R"(,{"rows":[],"no_trade_dates":[]}])");
  EXPECT_EQ(reply, R"({"ok":true,"value":)" + write_json(*projection) + "}");
}

TEST_F(WebHistoryObjectsTest, ProjectionRefusals) {
  // The plan itself succeeds here, so the code comes from the session lookup, which finds no owner
  // of that name.
  EXPECT_EQ(project_web_source("nobody", context(), {}).error().code, "futures_source_snapshot_required");
  FuturesViewIdentity other = cme::testing::rb_identity();
  // Only the canonical differs from the requested instrument, which is enough to refuse the
  // session.
  other.canonical = "future:XSGE:RB2601";
  apply_live_day("other", other);
  EXPECT_EQ(project_web_source("other", context(), {}).error().code, "web_source_context_mismatch");
  // A root without a usable edge for the live contract.
  apply_live_day("page", cme::testing::rb_identity());
  // Only the authority store is emptied; the live day of "page" stays, so the projection gets as
  // far as the edge lookup.
  reset_web_authority_store_for_testing();
  VerifiedWebAuthority root = cme::testing::web_root_rb2510();
  // Contracts and digests of the edge are left as they were. The projection still finds no edge,
  // so the id takes part in the match as well.
  root.index.source_compatibility.front().edge_id = "web-exhq";
  ASSERT_TRUE(index_content_identity(root.index));
  ASSERT_TRUE(install_web_authority(std::move(root), std::nullopt));
  EXPECT_EQ(project_web_source("page", context(), {}).error().code, "web_source_compatibility_missing");
}

// A daily base: a derived resolution carries the calendar basis, "1D" none.
TEST_F(WebHistoryObjectsTest, CalendarBasisForDerivedDailyResolutionsOnly) {
  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(cme::testing::web_root_rb2510_daily(), std::nullopt));
  for (const char* resolution : {"1D", "2D"}) {
    // Reaches back five days of 86400 seconds. Both resolutions use the same window, so the basis
    // can differ only through the resolution.
    FuturesReadContext c = cme::testing::web_root_context(kWebRootClose - 5 * 86400, last_end() + 1, 2);
    c.target.resolution = resolution;
    auto plan = plan_web_history(c);
    ASSERT_TRUE(plan) << resolution << ": " << plan.error().code;
    ASSERT_EQ(plan->history.base_period, "1d");
    auto answer = serve_web_history_objects(c, cme::testing::web_root_objects(*plan));
    ASSERT_TRUE(answer) << resolution << ": " << answer.error().code;
    const std::string basis = wh_member(*answer, "ov_futures_calendar_basis");
    // Wrapped in a string_view so that the text is compared and not the two pointers.
    if (std::string_view(resolution) == "1D") {
      EXPECT_EQ(basis, "null");
    } else {
      // Looks for an opening brace after the bracket, so a basis with an empty "rows":[] would not
      // pass.
      EXPECT_NE(basis.find(R"("rows":[{)"), std::string::npos) << basis;
    }
  }
}

// A back-adjusted plan confirmed through 2025-11-03: history rows dated after
// it are cut and the answer says the adjustment is unconfirmed; a live day
// after it is answered as waiting for the adjustment.
TEST_F(WebHistoryObjectsTest, BackAdjustmentUnconfirmedPastItsThroughDate) {
  reset_web_authority_store_for_testing();
  ASSERT_TRUE(install_web_authority(cme::testing::web_root_rb0_adjusted(20251103), std::nullopt));
  const FuturesReadContext c = cme::testing::web_root_adjusted_context(kWebRootClose - 600, last_end() + 1);
  auto plan = plan_web_history(c);
  ASSERT_TRUE(plan) << plan.error().code;
  // The root was given the date as the number 20251103; the plan carries it as text, the form that
  // the projection compares with the live trading day.
  ASSERT_EQ(plan->adjustment_through_trading_date, "2025-11-03");
  auto objects = cme::testing::web_root_objects(*plan);

  auto whole = serve_web_history_objects(c, objects);
  ASSERT_TRUE(whole) << whole.error().code;
  // With every row still dated within the confirmed range nothing is cut, and the last bar is the
  // one at the close.
  EXPECT_EQ(wh_member(whole->as_object().at("ov_futures_history"), "pending_reason"), "absent");
  EXPECT_EQ(write_json(whole->as_object().at("t").as_array().back()), std::to_string(kWebRootClose));

  // The last three rows belong to the next trading day.
  auto& rows = objects.front().rows;
  // Needs at least three rows, since `size() - 3` is unsigned and would wrap around. Only the
  // trading date changes; the bar times stay.
  for (std::size_t i = rows.size() - 3; i < rows.size(); ++i) rows[i].row.trading_date = 20251104;
  auto cut = serve_web_history_objects(c, objects);
  ASSERT_TRUE(cut) << cut.error().code;
  // Three one-minute bars are gone, so the last time is 3 * 60 = 180 seconds before the close.
  EXPECT_EQ(write_json(cut->as_object().at("t").as_array().back()), std::to_string(kWebRootClose - 180));
  const JsonValue& history = cut->as_object().at("ov_futures_history");
  EXPECT_EQ(wh_member(history, "pending_reason"), R"("adjustment_unconfirmed")");
  EXPECT_EQ(wh_member(history, "through_trading_date"), R"("2025-11-03")");
  EXPECT_EQ(wh_member(history, "window_source_exhausted"), "false");

  FuturesViewIdentity live = cme::testing::rb_identity();
  // The live identity must name the continuous instrument of the request. Otherwise the projection
  // would stop at the context mismatch and never reach the date check.
  live.canonical = std::string(cme::testing::kAuthorityContinuous);
  apply_live_day("page", live);
  auto projection = project_web_source("page", c, {});
  ASSERT_TRUE(projection) << projection.error().code;
  // The live day 2025-11-04 lies after 2025-11-03, so the day is named and no bars are given.
  EXPECT_EQ(wh_member(*projection, "adjustment_pending_day"), R"("2025-11-04")");
  EXPECT_EQ(wh_member(*projection, "bars"), "[]");
  EXPECT_EQ(wh_member(*projection, "delivery"), R"("source_projection_v2")");
  EXPECT_EQ(wh_member(*projection, "ov_request_context"), write_json(write_futures_read_context(c)));
  EXPECT_EQ(wh_member(*projection, "source_identity"), write_json(write_futures_view_identity(live)));
  // The pending answer is returned before an edge is looked up, so the member is missing
  // altogether.
  EXPECT_EQ(wh_member(*projection, "source_compatibility_edge"), "absent");
}

TEST_F(WebHistoryObjectsTest, ObjectsCheckedAgainstThePlan) {
  auto plan = plan_web_history(context());
  ASSERT_TRUE(plan) << plan.error().code;
  auto objects = cme::testing::web_root_objects(*plan);
  // Everything but the digest still fits the plan, so this alone makes the object unacceptable.
  objects.front().sha256 = std::string(64, 'b');
  EXPECT_FALSE(serve_web_history_objects(context(), objects));
  // The plan names an object, so an empty list is an error and not an empty chart.
  EXPECT_EQ(serve_web_history_objects(context(), {}).error().code, "history_objects_missing");
  FuturesReadContext unknown = context();
  unknown.plan_revision = std::string(64, '8');
  // Also passes no objects, yet the code is about the authority: the revision is settled before
  // the objects are looked at.
  EXPECT_EQ(serve_web_history_objects(unknown, {}).error().code, "web_authority_not_installed");
}

}  // namespace
}  // namespace cme
