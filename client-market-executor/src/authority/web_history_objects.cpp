/*
 * Turns a request context into chart data in two ways that share one plan. The history path checks
 * the supplied objects, cuts their rows at the adjustment date, works out the no-trade gaps and
 * the calendar basis, and then executes the window. The live path finds the owner's session,
 * requires a compatibility edge between its source and the planned history, and picks a day reader
 * by base period and resolution. Both return the first error they meet, so the order of the steps
 * decides which code a caller sees.
 */
#include "authority/web_history_objects.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "authority/web_authority_store.hpp"
#include "authority/web_history_plan.hpp"
#include "authority/web_instrument_metadata.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "futures_window/source_days.hpp"
#include "futures_window/web_source_day.hpp"
#include "futures_window/window_rows.hpp"
#include "history_execution/history_execution.hpp"
#include "history_execution/history_object_set.hpp"
#include "realtime_wire_bar.hpp"
#include "source_session_state.hpp"

namespace cme {
namespace {

constexpr std::string_view kWebProjectionDelivery = "source_projection_v2";
// Stands in for the session's own source contract when an edge is looked up for a "1d" base.
constexpr std::string_view kWebProjectionNativeDaily = "tdx-exhq-native-daily-v1";

// An absent value becomes JSON null, so the member is still present in the answer.
JsonValue web_objects_optional_i64(const std::optional<std::int64_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

}  // namespace

Result<JsonValue> serve_web_history_objects(const FuturesReadContext& context,
                                            std::vector<DecodedHistoryObject> objects) {
  auto plan = plan_web_history(context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto installed = web_authority_store_get(plan->context.plan_revision);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto meta = (*installed)->instruments.find(plan->context.target.canonical);
  if (meta == (*installed)->instruments.end()) return fail("web_history_instrument_unknown");
  // Collected for the plan's base period. The set makes the dates sorted and free of duplicates,
  // and the list made from it below keeps that order.
  const std::set<std::int32_t> verified =
      collect_verified_no_trade_dates(meta->second.verified_no_trade_dates, plan->history.base_period);
  auto rows = validate_history_objects(plan->history.objects, std::move(objects));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Shortens `rows` in place and reports whether anything was removed. It has to run before the
  // last date, the gaps and the earliest time are taken, or those would describe rows that the
  // answer does not show.
  auto cut = parse_history_through_date(*rows, plan->adjustment_through_trading_date);
  if (!cut) return std::unexpected(std::move(cut.error()));

  // Scans all rows instead of trusting the final one to be the latest. Dates are integers such as
  // 20251104, so the larger number is the later day; without rows `last` stays 0.
  std::int32_t last = 0;
  for (const SourceRow& r : *rows) last = std::max(last, r.trading_date);
  const std::vector<std::int32_t> verified_list(verified.begin(), verified.end());
  std::vector<std::int32_t> gaps = no_trade_dates_in_span(verified_list, *rows, last);
  std::optional<FuturesCalendarBasis> basis;
  // Only periods built from daily rows need a basis: "2D" over a "1d" base gets one, while "1D"
  // and minute charts leave it empty, which is written as null.
  if (plan->history.base_period == "1d" && plan->context.target.resolution != "1D") {
    auto tail = select_current_period_tail(plan->context.target.resolution, *rows, gaps);
    if (!tail) return std::unexpected(std::move(tail.error()));
    basis = std::move(*tail);
  }
  FuturesReadContext exec = plan->execution_context;
  if (!rows->empty()) {
    std::int64_t earliest = rows->front().t;
    for (const SourceRow& r : *rows) earliest = std::min(earliest, r.t);
    // Moves the start up to the first row there is, but never past the end. With from 100 and to
    // 500, an earliest row at 300 gives 300, one at 50 keeps 100 and one at 900 gives 500. Without
    // rows the start is left alone.
    exec.from = std::min(std::max(exec.from, earliest), exec.to);
  }
  // `rows` and `gaps` are given away here, so the tail selection and the scan for the earliest row
  // must already be done.
  auto answer = execute_history_rows(plan->history, exec, std::move(*rows), plan->back_adjustment, std::move(gaps));
  if (!answer) return std::unexpected(std::move(answer.error()));

  answer->set("ov_request_context", write_futures_read_context(context));
  // If the execution left no object under this name, an empty one takes its place so that the
  // members below have somewhere to go.
  JsonValue& history = (*answer)["ov_futures_history"];
  if (!history.is_object()) history = JsonValue::object();
  history.set("web_authority_sha256", JsonValue(context.plan_revision));
  // These are the caller's own bounds, not the start that was moved up for the execution.
  history.set("request_from", JsonValue(context.from));
  history.set("request_to", JsonValue(context.to));
  history.set("request_countback", JsonValue(context.countback));
  // The second condition guards the dereference of the date in the block.
  if (*cut && plan->adjustment_through_trading_date) {
    history.set("through_trading_date", JsonValue(*plan->adjustment_through_trading_date));
    history.set("window_source_exhausted", JsonValue(false));
    history.set("pending_reason", JsonValue("adjustment_unconfirmed"));
  }
  answer->set("ov_futures_calendar_basis", write_futures_calendar_basis(basis));
  return answer;
}

Result<JsonValue> project_web_source(std::string_view owner, const FuturesReadContext& context,
                                     FuturesCalendarBasis calendar_basis) {
  auto plan = plan_web_history(context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto session = lookup_source_snapshot(owner);
  if (!session) return std::unexpected(std::move(session.error()));
  auto installed = web_authority_store_get(plan->context.plan_revision);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const FuturesViewIdentity& identity = session->identity;
  // An owner's session may be live for another instrument. Its bars must not land on this chart,
  // so the canonicals have to be equal.
  if (identity.canonical != context.target.canonical) return fail("web_source_context_mismatch");

  JsonValue answer = JsonValue::object();
  answer.set("delivery", JsonValue(kWebProjectionDelivery));
  answer.set("source_identity", write_futures_view_identity(identity));
  answer.set("ov_request_context", write_futures_read_context(context));
  const auto& through = plan->adjustment_through_trading_date;
  // Days are texts like "2025-11-04", whose alphabetical order is also date order. A day equal to
  // the through date is still projected; only a later one is pending. This returns before the edge
  // lookup, so a pending answer needs no edge and names none.
  if (through && identity.trading_day > *through) {
    answer.set("adjustment_pending_day", JsonValue(identity.trading_day));
    answer.set("bars", JsonValue::array());
    return answer;
  }

  const HistoryPlan& history = plan->history;
  const bool daily = history.base_period == "1d";
  const std::string live_contract = daily ? std::string(kWebProjectionNativeDaily) : identity.source_contract;
  std::size_t position = 0;
  // The edge ties the plan's engine, source contract, rules and calendar to the live contract.
  // Without one the live bars are refused instead of being joined to history they may not match.
  const SourceCompatibility* edge = find_web_source_compatibility_edge(
      (*installed)->index.source_compatibility, position, history.engine_abi, history.source_contract, live_contract,
      history.rule_sha256, history.calendar_sha256);
  if (edge == nullptr) return fail("web_source_compatibility_missing");

  const std::string& resolution = context.target.resolution;
  std::vector<RealtimeWireBar> bars;
  // These three start as null, and only the derived daily branch fills them. The answer has the
  // same members for each resolution.
  JsonValue basis_out;
  JsonValue pending_day;
  JsonValue replace_bar_end;
  if (daily && resolution == "1D") {
    auto rows = native_daily_rows_for_source_day(*session, plan->back_adjustment);
    if (!rows) return std::unexpected(std::move(rows.error()));
    bars = std::move(*rows);
  } else if (daily) {
    // The one branch that uses the caller's `calendar_basis`; the others ignore it.
    auto view = build_web_source_day_view(*plan, std::move(calendar_basis), *session);
    if (!view) return std::unexpected(std::move(view.error()));
    bars = std::move(view->rows);
    basis_out = write_futures_calendar_basis(std::move(view->calendar_basis));
    if (view->calendar_pending_day) pending_day = JsonValue(*view->calendar_pending_day);
    replace_bar_end = web_objects_optional_i64(view->replace_bar_end);
  } else {
    auto rows = futures_source_day_prefix(*session, resolution, plan->back_adjustment);
    if (!rows) return std::unexpected(std::move(rows.error()));
    bars = std::move(*rows);
  }

  JsonValue bar_values = JsonValue::array();
  for (const RealtimeWireBar& bar : bars) bar_values.push_back(write_realtime_wire_bar(bar));
  // For a minute base this is the session's own mark. For a daily base it is the end of the native
  // daily bar, and only once that bar is completed; until then it stays null.
  std::optional<std::int64_t> completed;
  if (!daily) {
    completed = session->minute.completed_through;
  } else if (session->native_daily && session->native_daily->completed) {
    completed = session->native_daily->bar.bar_end;
  }
  answer.set("bars", std::move(bar_values));
  answer.set("base_period", JsonValue(daily ? "1d" : minute_base_period(resolution) == 5 ? "5m" : "1m"));
  answer.set("calendar_basis", std::move(basis_out));
  answer.set("calendar_pending_day", std::move(pending_day));
  answer.set("completed_through", web_objects_optional_i64(completed));
  answer.set("minute_revision", JsonValue(session->minute.minute_revision));
  // The native bar is reported for a daily base only, and `observed_through` below for a minute
  // base only; the other one is null.
  answer.set("native_daily", daily && session->native_daily ? write_futures_native_daily(*session->native_daily)
                                                            : JsonValue());
  answer.set("observed_through", web_objects_optional_i64(daily ? std::nullopt : session->minute.observed_through));
  answer.set("replace_bar_end", std::move(replace_bar_end));
  answer.set("source_compatibility_edge", JsonValue(edge->edge_id));
  return answer;
}

}  // namespace cme
