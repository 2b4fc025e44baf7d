/*
 * Exercises history execution through its row and object entry points, mostly on a small planned
 * history of ten one-minute rows. A fixture builds an authority, runs the planner over it and
 * fills a read context that agrees with the resulting plan; the tests then bend plan, context or
 * rows and check the JSON answer or the error code. Plan and context have to stay in step: a test
 * that changes the plan's manifest digest or resolution changes the context as well, since a
 * disagreement is refused with "history_context_mismatch". Each test builds its own fixture, so an
 * edit in one cannot reach another.
 */
#include "history_execution/history_execution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "history_plan/history_plan_test_authority.hpp"
#include "futures_window/window_selection.hpp"
#include "derive/calendar_date.hpp"
#include "history_plan/history_planner.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

using testing::kDay;
using testing::kStart;

// Builds a row whose high and low sit one above and one below a common open and close, so it
// passes the price checks until a test spoils a single field.
SourceRow execution_row(std::int64_t t, std::int32_t trading_date = 20210104, double price = 10.0) {
  SourceRow r;
  r.t = t;
  r.open = r.close = price;
  r.high = price + 1;
  r.low = price - 1;
  r.volume = 5;
  r.open_interest = 7;
  r.trading_date = trading_date;
  return r;
}

// Rows at kStart + 60 * i, i = 1..n, on the instrument's first trading date.
std::vector<SourceRow> execution_rows(int n, std::int32_t trading_date = 20210104) {
  std::vector<SourceRow> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(execution_row(kStart + 60 * i, trading_date));
  return rows;
}

// The authority, the plan made from it and the context that must match that plan. Tests edit the
// members directly after construction, so nothing keeps them consistent from then on.
struct ExecutionFixture {
  ResolvedAuthorityIndex authority;
  FuturesReadContext context;
  HistoryPlan plan;
};

// A one-object plan of `rows` one-minute rows for the window [from, to).
ExecutionFixture execution_fixture(int rows, std::int64_t from, std::int64_t to, std::uint64_t countback,
                                   std::string resolution = "1") {
  // The object's promised span, kStart + 60 to kStart + 60 * rows, is the one execution_rows(rows)
  // produces, so the two can be used together without adjustment.
  ExecutionFixture f;
  f.authority = testing::planner_authority({testing::planner_object("a", kStart + 60, kStart + 60 * rows, rows)},
                                           {"1m", "1d"});
  f.context.request_id = "req";
  f.context.target = {"future:XSGE:RB2510", resolution, PriceMode::kRawUnadjusted};
  f.context.from = from;
  f.context.to = to;
  f.context.countback = countback;
  // Execution compares this revision with the plan's manifest digest, so it is taken from the same
  // authority that the planner reads.
  f.context.plan_revision = f.authority.manifest_sha256;
  f.context.window_contract = std::string(kWindowContract);
  auto plan = plan_history(f.authority, {"future:XSGE:RB2510", resolution, from, to, countback});
  // A planner refusal is recorded as a failure here but does not stop the caller, which goes on
  // with a default plan; the first failure reported is therefore the one to look at.
  EXPECT_TRUE(plan) << history_plan_error_name(plan.error());
  if (plan) f.plan = *plan;
  return f;
}

// Gives either outcome as text, so a failed assertion shows the unexpected answer or the error
// code.
std::string execution_text(const Result<JsonValue>& answer) {
  return answer ? write_json(*answer) : "error " + answer.error().code;
}

// The result refers into `v`, or to a shared default value when the name is absent, so `v` must
// outlive it. A missing member thus shows up as a failed expectation on the value rather than a
// dangling iterator.
const JsonValue& execution_member(const JsonValue& v, std::string_view name) {
  static const JsonValue kNone;
  const auto it = v.as_object().find(name);
  return it == v.as_object().end() ? kNone : it->second;
}

TEST(HistoryExecution, CutsTheWindowAndWritesColumnsAndMeta) {
  // The window is half open: from minute 4 to minute 8 it holds the bars of minutes 4, 5, 6 and 7.
  // That is more than the countback of 2, and all four are kept, because countback is only a lower
  // bound.
  ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
  auto rows = execution_rows(10);
  std::reverse(rows.begin(), rows.end());  // any order is accepted
  auto answer = execute_history_rows(f.plan, f.context, rows);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(execution_member(*answer, "s").as_string(), "ok");
  const auto& t = execution_member(*answer, "t").as_array();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.front().as_u64(), static_cast<std::uint64_t>(kStart + 60 * 4));
  EXPECT_EQ(execution_member(*answer, "td").as_array().size(), 4u);
  const JsonValue& meta = execution_member(*answer, "ov_futures_history");
  EXPECT_EQ(execution_member(meta, "canonical_id").as_string(), "future:XSGE:RB2510");
  EXPECT_EQ(execution_member(meta, "next_open_trading_date").as_string(), "2021-03-02");
  EXPECT_EQ(execution_member(meta, "execution_mode").as_string(), "client_v2");
  EXPECT_EQ(execution_member(meta, "price_mode").as_string(), "raw_unadjusted");
  EXPECT_TRUE(execution_member(meta, "window_source_exhausted").as_bool());  // rows from the first date
  EXPECT_EQ(meta.as_object().size(), 19u);
  EXPECT_EQ(execution_member(execution_member(*answer, "ov_request_context"), "request_id").as_string(), "req");

  // A window with no bar answers "no_data" with the meta and context only.
  ExecutionFixture empty = execution_fixture(10, kStart, kStart + 30, 1);
  // The context keeps its own window, which ends 30 seconds after kStart, while the first row lies
  // at 60. The borrowed plan was made for a window with four bars, so "no_data" shows that the cut
  // follows the context.
  empty.plan = f.plan;  // the same objects, a window before every row
  auto none = execute_history_rows(empty.plan, empty.context, execution_rows(10));
  ASSERT_TRUE(none) << none.error().code;
  EXPECT_EQ(execution_member(*none, "s").as_string(), "no_data");
  EXPECT_EQ(none->as_object().size(), 3u) << execution_text(none);
}

// The next open day of the calendar's last day (2026-12-31) lies past the
// calendar: it is unknown, written as null, and the identity is still built.
// A selected day past the calendar is refused.
TEST(HistoryExecution, RequestIdentityNamesTheNextOpenDayWhenTheCalendarKnowsIt) {
  const ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
  struct Case {
    const char* selected_last;
    // Compared with the member's written JSON, which is why the dates in the table carry their own
    // quotes while null does not.
    const char* next_open;  // "null", a date, or "ERR code"
  };
  const Case cases[] = {
      {"2021-03-01", "\"2021-03-02\""},
      {"2026-12-30", "\"2026-12-31\""},
      {"2026-12-31", "null"},
      {"2027-01-04", "ERR derived_calendar_next_open_missing"},
  };
  for (const Case& c : cases) {
    // Only the selected last day varies, so each result depends on the calendar lookup alone.
    HistoryPlan plan = f.plan;
    plan.selected_last_trading_date = c.selected_last;
    auto id = write_history_request_identity(plan, f.context);
    EXPECT_EQ(id ? write_json(execution_member(*id, "next_open_trading_date")) : "ERR " + id.error().code, c.next_open)
        << c.selected_last;
    // The count stays 18 for the null case too: an unknown next day keeps its member instead of
    // dropping it.
    if (id) EXPECT_EQ(id->as_object().size(), 18u) << c.selected_last;
  }
}

TEST(HistoryExecution, ShortWindowIsOkOnlyWhenTheRowsReachTheFirstTradingDate) {
  // Seven rows, minutes 1 to 7, lie before the end of the window. A countback of 50 therefore
  // pulls in the three rows before `from` and still falls short by 43.
  ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 50);
  auto exhausted = execute_history_rows(f.plan, f.context, execution_rows(10));
  ASSERT_TRUE(exhausted) << exhausted.error().code;
  EXPECT_EQ(execution_member(*exhausted, "t").as_array().size(), 7u);
  EXPECT_TRUE(execution_member(execution_member(*exhausted, "ov_futures_history"), "window_source_exhausted").as_bool());

  // The same times dated one day later no longer reach the instrument's first trading date.
  // Earlier bars could exist, so the shortfall is refused instead of being answered as a complete
  // history.
  auto later = execute_history_rows(f.plan, f.context, execution_rows(10, 20210105));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "history_window:InsufficientCoverage");
}

TEST(HistoryExecution, RefusalsInTheirOrder) {
  using Spoil = std::function<void(ExecutionFixture&, std::vector<SourceRow>&)>;
  // One defect per case, applied to a valid fixture and its ten rows just before execution.
  struct Case {
    const char* name;
    Spoil spoil;
    const char* code;
  };
  // The engine abi case also clears the rows, which alone would give "history_rows_invalid";
  // getting the mismatch code proves that the context check comes first. The late day, 20210302,
  // is the one the first test sees as the next open day after the selected last, so it is the
  // nearest open day that must be refused.
  const Case cases[] = {
      {"plan revision differs", [](auto& f, auto&) { f.context.plan_revision = "other"; }, "history_context_mismatch"},
      {"engine abi differs", [](auto& f, auto& rows) { f.plan.engine_abi = "x"; rows.clear(); },
       "history_context_mismatch"},
      {"execution mode differs", [](auto& f, auto&) { f.plan.execution_mode = "server"; }, "history_context_mismatch"},
      {"resolution differs", [](auto& f, auto&) { f.context.target.resolution = "5"; }, "history_context_mismatch"},
      {"price mode differs", [](auto& f, auto&) { f.context.target.price_mode = PriceMode::kBackAdjusted; },
       "history_context_mismatch"},
      {"plan contract differs", [](auto& f, auto&) { f.plan.window_contract = "v1"; }, "history_context_mismatch"},
      {"unknown rules", [](auto& f, auto&) { f.plan.rule_sha256 = std::string(64, '0'); }, "history_rules_invalid"},
      {"bad selected date", [](auto& f, auto&) { f.plan.selected_last_trading_date = "2021-02-30"; },
       "history_date_invalid"},
      {"bad terminal date", [](auto& f, auto&) { f.plan.instrument_terminal_trading_date = "soon"; },
       "history_date_invalid"},
      {"boundary next time set", [](auto& f, auto&) { f.plan.boundary_next_time = 5; }, "history_rows_invalid"},
      {"no rows", [](auto&, auto& rows) { rows.clear(); }, "history_rows_invalid"},
      {"high below close", [](auto&, auto& rows) { rows[2].high = rows[2].close - 0.5; }, "history_rows_invalid"},
      {"negative volume", [](auto&, auto& rows) { rows[2].volume = -1; }, "history_rows_invalid"},
      {"time zero", [](auto&, auto& rows) { rows[0].t = 0; }, "history_rows_invalid"},
      {"NaN price", [](auto&, auto& rows) { rows[1].open = std::nan(""); }, "history_rows_invalid"},
      {"same time twice", [](auto&, auto& rows) { rows[3].t = rows[4].t; }, "history_rows_overlap"},
      {"a day after the selected last", [](auto&, auto& rows) { rows[9].trading_date = 20210302; },
       "history_rows_outside_authority"},
      {"a day before the selected first", [](auto&, auto& rows) { rows[0].trading_date = 20210101; },
       "history_rows_outside_authority"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the spoilers change plan, context and rows in place.
    ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
    auto rows = execution_rows(10);
    c.spoil(f, rows);
    const auto got = execute_history_rows(f.plan, f.context, std::move(rows));
    ASSERT_FALSE(got) << c.name << ": " << execution_text(got);
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

TEST(HistoryExecution, BoundaryPlansAnswerNoDataOnlyWhenEmpty) {
  // The window closes at kStart, a minute before the first planned row, so the planner names no
  // object to fetch and delivers a boundary answer instead.
  ExecutionFixture f = execution_fixture(10, kStart - kDay, kStart, 5);
  ASSERT_EQ(f.plan.delivery, PlannedObjectKind::kBoundaryNoData);
  auto answer = execute_history_rows(f.plan, f.context, {});
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(execution_member(*answer, "s").as_string(), "no_data");
  const JsonValue& meta = execution_member(*answer, "ov_futures_history");
  EXPECT_TRUE(execution_member(meta, "window_source_exhausted").as_bool());
  EXPECT_EQ(execution_member(meta, "source_boundary").as_string(), "before_source_start");

  // A boundary plan promises that there is nothing to read, so even one otherwise valid row
  // contradicts it.
  EXPECT_EQ(execute_history_rows(f.plan, f.context, execution_rows(1)).error().code, "history_boundary_invalid");
  HistoryPlan other = f.plan;
  // With no rows supplied, the changed reason is the only difference from the accepted call above.
  other.boundary_reason = "after_source_end";
  EXPECT_EQ(execute_history_rows(other, f.context, {}).error().code, "history_boundary_invalid");
}

TEST(HistoryExecution, BackAdjustmentDropsRowsBeforeCoverageAndMarksTheMeta) {
  ExecutionFixture f = execution_fixture(10, kStart + 60, kStart + 60 * 11, 1);
  auto rows = execution_rows(5, 20210104);
  for (int i = 6; i <= 10; ++i) rows.push_back(execution_row(kStart + kDay + 60 * i, 20210105));
  // The plan was made for a single day, so its object and the context's window are stretched by
  // hand over the second day. The last row is at kStart + kDay + 600, and the exclusive end is set
  // one minute later to include it.
  f.plan.objects[0].t_max = kStart + kDay + 600;
  f.context.to = kStart + kDay + 660;
  BackAdjustmentPlan adjustment;
  // Coverage starting on the second day drops the five rows of 20210104, which the check on `td`
  // below confirms. The context still asks for raw prices, so the "back_adjusted" in the meta
  // comes from the adjustment argument.
  adjustment.coverage_from_trading_date = 20210105;
  adjustment.authority_sha256 = std::string(64, 'b');
  adjustment.offsets = {{20210105, 0.0}};
  auto answer = execute_history_rows(f.plan, f.context, rows, adjustment);
  ASSERT_TRUE(answer) << answer.error().code;
  const JsonValue& meta = execution_member(*answer, "ov_futures_history");
  EXPECT_EQ(execution_member(meta, "price_mode").as_string(), "back_adjusted");
  EXPECT_EQ(execution_member(meta, "back_adjustment_authority_sha256").as_string(), std::string(64, 'b'));
  for (const auto& td : execution_member(*answer, "td").as_array()) EXPECT_EQ(td.as_u64(), 20210105u);

  // Both days now precede the coverage, so no row survives. That is an error and not "no_data",
  // which is kept for a window without bars.
  adjustment.coverage_from_trading_date = 20210201;
  EXPECT_EQ(execute_history_rows(f.plan, f.context, rows, adjustment).error().code, "history_rows_empty");
}

TEST(HistoryExecution, DayDerivationCarriesThePreparedDailyRows) {
  ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
  const char* days[] = {"2025-09-22", "2025-09-23", "2025-09-24", "2025-09-25", "2025-09-26", "2025-09-29",
                        "2025-09-30"};
  std::vector<SourceRow> rows;
  for (const char* day : days) {
    const Date d = *parse_date_text(day);
    // 07:00 UTC is 15:00 at UTC+8, so the UTC day and the trading date agree for each row.
    rows.push_back(execution_row(day_number(d) * 86400 + 7 * 3600, date_to_yyyymmdd(d), 100.0));  // 15:00 at UTC+8
  }
  // The fixture planned a one-minute window; these edits turn it into a two-day derivation over
  // daily rows. The first and last dates must enclose all seven rows, or they would be refused as
  // outside the authority.
  HistoryPlan& plan = f.plan;
  plan.requested_resolution = "2D";
  plan.base_period = "1d";
  plan.requires_derivation = true;
  plan.through_trading_date = "2025-09-30";
  // Equal to the first row's date, so the supplied rows reach the start of the instrument and the
  // source can be reported as exhausted.
  plan.instrument_first_trading_date = "2025-09-22";
  plan.selected_first_trading_date = "2025-09-22";
  plan.selected_last_trading_date = "2025-09-30";
  plan.manifest_sha256 = std::string(64, 'e');  // the derivation's identities want a hex digest
  // The digest was just replaced, so the context has to follow it; the same goes for the
  // resolution on the next line.
  f.context.plan_revision = plan.manifest_sha256;
  f.context.target.resolution = "2D";
  f.context.from = rows.front().t;
  f.context.to = rows.back().t + 30 * kDay;
  f.context.countback = 1;
  auto answer = execute_history_rows(plan, f.context, rows);
  ASSERT_TRUE(answer) << answer.error().code;
  // Seven is the number of daily rows put in, not of two-day bars: the member carries the base
  // rows beside the derived window.
  EXPECT_EQ(execution_member(*answer, "ov_futures_base_1d_rows").as_array().size(), 7u);
  const JsonValue& meta = execution_member(*answer, "ov_futures_history");
  EXPECT_EQ(execution_member(meta, "canonical_id").as_string(), "future:XSGE:RB2510");
  EXPECT_EQ(execution_member(meta, "resolution").as_string(), "2D");
  EXPECT_TRUE(execution_member(meta, "window_source_exhausted").as_bool());
  EXPECT_EQ(execution_member(execution_member(*answer, "ov_request_context"), "request_id").as_string(), "req");

  // A native window has no daily rows member.
  ExecutionFixture native = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
  auto plain = execute_history_rows(native.plan, native.context, execution_rows(10));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->as_object().contains("ov_futures_base_1d_rows"));
}

TEST(HistoryExecution, PlanThenObjectsGiveTheRowsBars) {
  ExecutionFixture f = execution_fixture(10, kStart + 60 * 4, kStart + 60 * 8, 2);
  DecodedHistoryObject object;
  object.key = "a";
  // Size and digest are copied from the plan because validation compares them with the planned
  // values; the rows carry no period since the planned object is an ordinary one.
  object.bytes = f.plan.objects[0].bytes;
  object.sha256 = f.plan.objects[0].sha256;
  for (const SourceRow& r : execution_rows(10)) object.rows.push_back({r, std::nullopt});
  HistoryObjectsRequest request{f.plan, f.context, {object}};
  auto from_objects = handle_history_objects_request(request);
  auto from_rows = handle_history_rows_request({f.plan, f.context, execution_rows(10)});
  ASSERT_TRUE(from_objects) << from_objects.error().code;
  ASSERT_TRUE(from_rows) << from_rows.error().code;
  // Comparing the whole text covers the bars, the meta and the request context at once, so the
  // object path may add only validation to the row path.
  EXPECT_EQ(write_json(*from_objects), write_json(*from_rows));

  // Nine rows against ten promised fail the identity check even though key, size and digest still
  // match.
  object.rows.pop_back();
  EXPECT_EQ(handle_history_objects_request({f.plan, f.context, {object}}).error().code,
            "history_object_identity_mismatch");
}

}  // namespace
}  // namespace cme
