#include "executor_api/executor_api.hpp"

#include <array>
#include <new>
#include <utility>
#include <vector>

#include "ashare_period/ashare_forward_adjustment.hpp"
#include "ashare_period/ashare_period.hpp"
#include "authority/manifest_verification.hpp"
#include "authority/web_history_objects.hpp"
#include "authority/web_history_plan.hpp"
#include "authority/web_authority_store.hpp"
#include "back_adjustment/back_adjustment.hpp"
#include "derive/futures_minute_session.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_requests.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "futures_window/futures_window.hpp"
#include "futures_window/source_days.hpp"
#include "futures_window/window_selection.hpp"
#include "history_execution/history_execution.hpp"
#include "history_plan/history_planner.hpp"
#include "history_requests.hpp"
#include "hk_history/hk_archive_payload.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_server_history.hpp"
#include "hk_history/hk_source_projection.hpp"
#include "json_value.hpp"
#include "market_requests.hpp"
#include "overseas_period/index_grid.hpp"
#include "overseas_period/overseas_grid.hpp"
#include "overseas_period/period_answers.hpp"
#include "realtime_wire_bar.hpp"
#include "sector_heat/sector_heat.hpp"
#include "source_row.hpp"
#include "source_session_state.hpp"
#include "us_futures_period/us_futures_buckets.hpp"
#include "watch_pool_members.hpp"
#include "watch_pools.hpp"

namespace cme {
namespace {

constexpr std::string_view kExecutorRequestInvalid = "executor_request_invalid";

using ExecutorOutcome = Result<std::string>;
// A row's handler: reads the record from the request value (skipping the
// operation name in the array form), runs and answers the value's text.
using ExecutorHandler = ExecutorOutcome (*)(JsonRef request, std::size_t skip);

std::unexpected<Error> executor_fail(std::string_view code) { return fail(std::string(code)); }

// Reads the record; any reading failure is the one request code.
template <class T>
Result<T> executor_read(Result<T> (*reader)(JsonRef, std::size_t), JsonRef request, std::size_t skip) {
  auto r = reader(request, skip);
  if (!r) return std::unexpected(Error{std::string(kExecutorRequestInvalid), std::move(r.error().detail)});
  return r;
}

ExecutorOutcome executor_value_text(Result<JsonValue> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write_json(*r);
}

// ---- market period operations ----

ExecutorOutcome executor_ashare_forward_adjustment(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_forward_adjustment_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  forward_adjust_ashare_bars(r->bars, r->events);
  return write_json(write_ashare_period_bars(r->bars));
}

ExecutorOutcome executor_index_grid(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_index_grid_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto grid = build_index_grid(r->instrument, r->resolution, r->times, r->day_ends);
  if (!grid) return std::unexpected(std::move(grid.error()));
  return write_json(write_index_grid(*grid));
}

ExecutorOutcome executor_index_source_upper(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_index_source_upper_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto upper = index_source_upper_bound(r->instrument, r->resolution, r->to);
  if (!upper) return std::unexpected(std::move(upper.error()));
  return write_json(JsonValue(*upper));
}

ExecutorOutcome executor_us_equity_calendar(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_us_equity_calendar_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  // The calendar is read from the request where it was parsed.
  std::optional<JsonRef> calendar = request.is_array() ? std::optional<JsonRef>() : request.find("calendar");
  if (request.is_array()) {
    std::size_t i = 0;
    for (JsonRef e : request.elements()) {
      if (i++ == skip) {
        calendar = e;
        break;
      }
    }
  }
  if (!calendar) return executor_fail(kExecutorRequestInvalid);
  auto sessions = build_us_equity_calendar_value(*calendar);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  return write_json(write_us_equity_calendar(*sessions));
}

ExecutorOutcome executor_us_equity_regular_grid(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_us_equity_regular_grid_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto period = parse_overseas_resolution(r->resolution);
  if (!period) return std::unexpected(std::move(period.error()));
  return write_json(write_time_pairs(bucket_times_in_sessions(r->times, r->sessions, *period)));
}

ExecutorOutcome executor_overseas_minute_grid(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_overseas_minute_grid_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->forex) {
    std::vector<TimePair> pairs;
    pairs.reserve(r->times.size());
    for (std::int64_t t : r->times) {
      auto bounds = fx_period_bounds(t, r->resolution);
      if (!bounds) return std::unexpected(std::move(bounds.error()));
      pairs.push_back(*bounds);
    }
    return write_json(write_time_pairs(pairs));
  }
  auto period = parse_overseas_resolution(r->resolution);
  if (!period) return std::unexpected(std::move(period.error()));
  return write_json(write_time_pairs(bucket_times_fixed_period(r->times, *period)));
}

ExecutorOutcome executor_us_futures_buckets(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_us_futures_buckets_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto resolution = parse_us_futures_resolution(r->resolution);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  if (resolution->kind == UsFuturesKind::kMinute) {
    if (r->windows.empty()) return executor_fail("session_window_missing");
    return write_json(write_time_pairs(bucket_times_in_windows(r->times, r->windows, resolution->count)));
  }
  auto starts = us_futures_period_starts(r->times, *resolution);
  if (!starts) return std::unexpected(std::move(starts.error()));
  return write_json(write_integers(*starts));
}

ExecutorOutcome executor_futures_minute_session(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_futures_minute_session_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto bars = derive_session_minute_bars(r->rows, r->profile, r->multiplier, r->trading_date);
  if (!bars) return std::unexpected(std::move(bars.error()));
  return write_json(write_futures_minute_session(*bars));
}

ExecutorOutcome executor_ashare_index_calendar_base(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_index_calendar_base_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return write_json(write_ashare_index_calendar_base(resolve_ashare_index_calendar_base(r->resolution)));
}

ExecutorOutcome executor_ashare_bar_times(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_bar_times_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  compute_ashare_bar_times(r->times, r->symbol, r->minutes, r->to, r->observed_now);
  return write_json(write_integers(r->times));
}

ExecutorOutcome executor_ashare_period_plan(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_period_plan_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto plan = plan_ashare_period(r->resolution, r->from, r->countback);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return write_json(write_ashare_period_plan(*plan));
}

ExecutorOutcome executor_ashare_period_aggregate(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_period_aggregate_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto bars = aggregate_ashare_periods(r->resolution, r->base_resolution, r->to, r->observed_now, std::move(r->bars));
  if (!bars) return std::unexpected(std::move(bars.error()));
  return write_json(write_ashare_period_bars(*bars));
}

ExecutorOutcome executor_ashare_period_live_upper_bound(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_ashare_period_live_upper_bound_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto upper = compute_ashare_live_upper_bound(r->resolution, r->to, r->observed_now);
  if (!upper) return std::unexpected(std::move(upper.error()));
  return write_json(JsonValue(*upper));
}

// ---- watch pools ----

// The quote map stays in the request document; the answer is written once.
ExecutorOutcome executor_watch_pool_members(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_watch_pool_members_view, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return list_watch_pool_members(r->store, r->pool_id, r->metrics, r->snapshot, r->metric,
                                 watch_order_descending(r->order));
}

// A failure is the user's message; no store comes back with it.
ExecutorOutcome executor_watch_pool(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_watch_pool_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(
      apply_watch_pool_action(std::move(r->store), r->action, r->pool_id, r->symbol, r->input, r->now, r->millis));
}

// `mode` is compared exactly: "intraday", "week" (7 days) or "month" (20 days).
ExecutorOutcome executor_sector_member_heat(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_sector_member_heat_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  JsonValue answer = JsonValue::object();
  if (r->mode == "intraday") {
    IntradaySectorHeat heat = intraday_sector_heat(r->members, r->bars, r->snapshot);
    JsonValue dates = JsonValue::array();
    for (std::string_view label : intraday_slot_labels()) dates.push_back(JsonValue(label));
    answer.set("data", write_heat_rows(heat.rows));
    answer.set("data_date", JsonValue(heat.data_date));
    answer.set("dates", std::move(dates));
  } else if (r->mode == "week" || r->mode == "month") {
    DailySectorHeat heat = daily_sector_heat(r->members, r->bars, r->mode == "week" ? 7 : 20);
    JsonValue dates = JsonValue::array();
    for (const std::string& day : heat.dates) dates.push_back(JsonValue(day));
    answer.set("data", write_heat_rows(heat.rows));
    answer.set("data_date", JsonValue(""));
    answer.set("dates", std::move(dates));
  } else {
    return executor_fail("sector_heat_mode_invalid");
  }
  return write_json(answer);
}

// ---- source sessions and trading sessions ----

ExecutorOutcome executor_source_session_validate(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_source_session_validate_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(validate_source_session_snapshot(std::move(r->snapshot)));
}

ExecutorOutcome executor_source_session_apply(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_source_session_apply_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(
      apply_source_session(r->owner, std::move(r->identity), std::move(r->data), r->base_revision));
}

ExecutorOutcome executor_source_session_view(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_source_session_view_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(view_source_session(r->owner));
}

ExecutorOutcome executor_source_session_release(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_source_session_release_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(release_source_session(r->owner));
}

// Builds the engine from the embedded assets on every call (nothing cached,
// so catalog bindings made later are seen).
ExecutorOutcome executor_session(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_session_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto session = session_operation(r->canonical, r->trading_day);
  if (!session) return executor_fail(session_error_name(session.error()));
  return write_json(write_session_answer(*session));
}

// ---- HK index futures history ----

ExecutorOutcome executor_hk_server_history(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_hk_server_history_request_view, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto answer = serve_hk_server_history(r->context, r->payload, r->source_owner);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return write_hk_chart_answer(*answer);
}

ExecutorOutcome executor_hk_server_history_plan(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_hk_server_history_plan_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(plan_hk_server_history(r->context));
}

ExecutorOutcome executor_hk_archive_payload(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_hk_archive_payload_request_view, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto payload = build_hk_archive_payload(r->context, r->plan, r->objects);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return write_hk_archive_payload(*payload);
}

ExecutorOutcome executor_hk_source_projection(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_hk_source_projection_request_view, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto projection = project_hk_source_from_request(r->owner, r->context, r->daily_basis);
  if (!projection) return std::unexpected(std::move(projection.error()));
  return write_hk_source_projection(*projection, r->daily_basis);
}

// ---- signed authority ----

ExecutorOutcome executor_authority(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_authority_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_authority_request(*r));
}

ExecutorOutcome executor_web_authority(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_authority_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_web_authority_request(*r));
}

ExecutorOutcome executor_web_authority_hold(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_authority_hold_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_web_authority_hold_request(*r));
}

ExecutorOutcome executor_web_authority_release(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_authority_release_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_web_authority_release_request(*r));
}

// ---- windows, delta, realtime, back adjustment ----

ExecutorOutcome executor_select_window(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_select_window_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto selection = select_window_indices(r->timestamps, r->from, r->to, r->countback, r->source_exhausted);
  if (!selection) return executor_fail(window_selection_error_name(selection.error()));
  std::string out = "{\"indices\":[";
  bool first = true;
  for (auto i : selection->indices) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(i);
  }
  out += r->source_exhausted ? "],\"source_exhausted\":true}" : "],\"source_exhausted\":false}";
  return out;
}

ExecutorOutcome executor_delta(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_delta_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string out = "{\"disposition\":\"";
  out += delta_disposition(*r);
  out += "\"}";
  return out;
}

ExecutorOutcome executor_realtime(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_realtime_operation, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(derive_realtime_bars(std::move(*r)));
}

ExecutorOutcome executor_back_adjustment(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_back_adjustment_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  auto rows = apply_back_adjustment(r->plan, r->expected_authority_sha256, std::move(r->rows));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The adjusted rows: t, open, high, low, close, volume, open_interest, trading_date.
  JsonValue out = JsonValue::array();
  for (const SourceRow& row : *rows) out.push_back(write_source_row(row));
  return write_json(out);
}

// The entry's own checks of "history_plan": the window contract, then the
// target's price mode against the authority's active coverage; the planner
// runs after them.
Status executor_history_plan_checks(const HistoryPlanRequest& r) {
  const FuturesReadContext& c = r.context;
  if (c.window_contract != "orv_countback_lower_bound_v2" || c.to < c.from || c.countback == 0) {
    return executor_fail("executor_window_invalid");
  }
  auto it = r.authority.instruments.find(c.target.canonical);
  if (it == r.authority.instruments.end() || it->second.active.price_mode != price_mode_word(c.target.price_mode)) {
    return executor_fail("executor_price_mode_mismatch");
  }
  return {};
}

ExecutorOutcome executor_history_plan(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_history_plan_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto st = executor_history_plan_checks(*r); !st) return std::unexpected(std::move(st.error()));
  return executor_value_text(handle_history_plan_request(*r));
}

ExecutorOutcome executor_web_history_plan(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_history_plan_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_web_history_plan_request(*r));
}

ExecutorOutcome executor_history_rows(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_history_rows_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_history_rows_request(std::move(*r)));
}

ExecutorOutcome executor_history_objects(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_history_objects_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(handle_history_objects_request(std::move(*r)));
}

ExecutorOutcome executor_web_history_objects(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_history_objects_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(serve_web_history_objects(r->context, std::move(r->objects)));
}

ExecutorOutcome executor_web_source_projection(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_web_source_projection_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(project_web_source(r->owner, r->context, std::move(r->calendar_basis)));
}

ExecutorOutcome executor_futures_window(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_futures_window_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(
      compose_futures_window(r->context, std::move(r->objects), std::move(r->sources), r->observed_as_of_ns));
}

ExecutorOutcome executor_futures_source_days_plan(JsonRef request, std::size_t skip) {
  auto r = executor_read(read_futures_source_days_plan_request, request, skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return executor_value_text(
      plan_futures_source_days(r->context, r->observed_as_of_ns, std::move(r->sources), r->read_days));
}

struct ExecutorRow {
  std::string_view name;
  ExecutorHandler handler;
};

// The operations in their fixed order.
constexpr std::array<ExecutorRow, 41> kExecutorRows{{
    {"watch_pool_members", executor_watch_pool_members},
    {"watch_pool", executor_watch_pool},
    {"sector_member_heat", executor_sector_member_heat},
    {"ashare_forward_adjustment", executor_ashare_forward_adjustment},
    {"index_grid", executor_index_grid},
    {"index_source_upper", executor_index_source_upper},
    {"us_equity_calendar", executor_us_equity_calendar},
    {"us_equity_regular_grid", executor_us_equity_regular_grid},
    {"overseas_minute_grid", executor_overseas_minute_grid},
    {"us_futures_buckets", executor_us_futures_buckets},
    {"futures_minute_session", executor_futures_minute_session},
    {"ashare_index_calendar_base", executor_ashare_index_calendar_base},
    {"ashare_bar_times", executor_ashare_bar_times},
    {"ashare_period_plan", executor_ashare_period_plan},
    {"ashare_period_aggregate", executor_ashare_period_aggregate},
    {"ashare_period_live_upper_bound", executor_ashare_period_live_upper_bound},
    {"source_session_validate", executor_source_session_validate},
    {"hk_server_history", executor_hk_server_history},
    {"hk_server_history_plan", executor_hk_server_history_plan},
    {"hk_archive_payload", executor_hk_archive_payload},
    {"hk_source_projection", executor_hk_source_projection},
    {"source_session_apply", executor_source_session_apply},
    {"source_session_view", executor_source_session_view},
    {"source_session_release", executor_source_session_release},
    {"session", executor_session},
    {"authority", executor_authority},
    {"web_authority", executor_web_authority},
    {"web_history_plan", executor_web_history_plan},
    {"web_authority_hold", executor_web_authority_hold},
    {"web_authority_release", executor_web_authority_release},
    {"web_history_objects", executor_web_history_objects},
    {"web_source_projection", executor_web_source_projection},
    {"futures_window", executor_futures_window},
    {"futures_source_days_plan", executor_futures_source_days_plan},
    {"history_plan", executor_history_plan},
    {"select_window", executor_select_window},
    {"delta", executor_delta},
    {"history_rows", executor_history_rows},
    {"history_objects", executor_history_objects},
    {"realtime", executor_realtime},
    {"back_adjustment", executor_back_adjustment},
}};

constexpr std::array<std::string_view, 41> executor_names_of_rows() {
  std::array<std::string_view, 41> names{};
  for (std::size_t i = 0; i < kExecutorRows.size(); ++i) names[i] = kExecutorRows[i].name;
  return names;
}
constexpr std::array<std::string_view, 41> kExecutorNames = executor_names_of_rows();

ExecutorOutcome executor_dispatch_parsed(JsonRef root) {
  std::optional<std::size_t> op;
  std::size_t skip = 0;
  if (root.is_object()) {
    bool seen = false;
    for (const JsonMember m : root.members()) {
      if (m.key() != "operation") continue;
      if (seen) return executor_fail(kExecutorRequestInvalid);
      seen = true;
      op = match_operation_name(m.value);
      if (!op) return executor_fail(kExecutorRequestInvalid);
    }
  } else if (root.is_array()) {
    for (JsonRef first : root.elements()) {
      op = match_operation_name(first);
      break;
    }
    skip = 1;
  }
  if (!op) return executor_fail(kExecutorRequestInvalid);
  return kExecutorRows[*op - 1].handler(root, skip);
}

}  // namespace

std::span<const std::string_view> executor_operation_names() { return kExecutorNames; }

std::optional<std::size_t> match_operation_name(JsonRef name) {
  if (!name.is_string()) return std::nullopt;
  std::string_view text = name.string_value();
  for (std::size_t i = 0; i < kExecutorNames.size(); ++i) {
    if (kExecutorNames[i] == text) return i + 1;
  }
  return std::nullopt;
}

Result<std::string> dispatch_request(std::string_view text) {
  if (text.size() > kJsonMaxInput) return executor_fail("executor_input_too_large");
  auto doc = JsonDocument::parse(text, JsonSource::kRequest, kExecutorMaxDepth);
  if (!doc) return executor_fail(kExecutorRequestInvalid);
  return executor_dispatch_parsed(doc->root());
}

std::string executor_reply_text(const Result<std::string>& outcome) {
  std::string out;
  if (outcome) {
    out.reserve(outcome->size() + 20);
    out += "{\"ok\":true,\"value\":";
    out += *outcome;
    out += '}';
    return out;
  }
  out = "{\"error\":";
  out += write_json(JsonValue(outcome.error().code));
  out += ",\"ok\":false}";
  return out;
}

std::string execute_request_json(std::string_view text) {
  try {
    return executor_reply_text(dispatch_request(text));
  } catch (...) {
    // Allocation failure or a fault inside a handler: still one reply.
    return std::string("{\"error\":\"executor_internal_error\",\"ok\":false}");
  }
}

}  // namespace cme
