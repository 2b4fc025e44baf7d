#include "history_execution/history_execution.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "back_adjustment/back_adjustment.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "derive/sparse_fill.hpp"
#include "futures_window/window_selection.hpp"
#include "history_execution/history_object_set.hpp"
#include "history_plan/history_planner.hpp"
#include "trading_date.hpp"

namespace cme {

namespace {

constexpr std::string_view kHistoryExecutionLc1Contract = "tdx_lc1_sparse_vol0_placeholder_v1";

bool history_execution_context_matches(const HistoryPlan& plan, const FuturesReadContext& context) {
  return is_countback_lower_bound_contract(context) && plan.window_contract == kWindowContract &&
         plan.canonical == context.target.canonical && plan.requested_resolution == context.target.resolution &&
         plan.price_mode == price_mode_word(context.target.price_mode) &&
         plan.manifest_sha256 == context.plan_revision && plan.engine_abi == kClientEngineAbi &&
         plan.execution_mode == kClientExecutionMode;
}

bool history_execution_row_sound(const SourceRow& r) {
  if (r.t < 1 || r.volume < 0 || r.open_interest < 0) return false;
  if (!std::isfinite(r.open) || !std::isfinite(r.high) || !std::isfinite(r.low) || !std::isfinite(r.close)) {
    return false;
  }
  return r.high >= r.open && r.high >= r.close && r.high >= r.low && r.low <= r.open && r.low <= r.close;
}

// An optional "+" then digits within 16 bits: a plain minute count.
bool history_execution_minute_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool history_execution_day_based(std::string_view resolution) {
  return !resolution.empty() && (resolution.back() == 'D' || resolution.back() == 'W' || resolution.back() == 'M');
}

// The bar arrays of the selected rows, one column at a time.
void history_execution_write_columns(JsonValue& answer, const std::vector<SourceRow>& rows,
                                     const std::vector<std::size_t>& picks) {
  JsonValue::Array t, o, h, l, c, v, oi, td;
  for (JsonValue::Array* column : {&t, &o, &h, &l, &c, &v, &oi, &td}) column->reserve(picks.size());
  for (std::size_t i : picks) {
    const SourceRow& r = rows[i];
    t.emplace_back(r.t);
    o.emplace_back(r.open);
    h.emplace_back(r.high);
    l.emplace_back(r.low);
    c.emplace_back(r.close);
    v.emplace_back(r.volume);
    oi.emplace_back(r.open_interest);
    td.emplace_back(r.trading_date);
  }
  answer.set("t", JsonValue(std::move(t)));
  answer.set("o", JsonValue(std::move(o)));
  answer.set("h", JsonValue(std::move(h)));
  answer.set("l", JsonValue(std::move(l)));
  answer.set("c", JsonValue(std::move(c)));
  answer.set("v", JsonValue(std::move(v)));
  answer.set("oi", JsonValue(std::move(oi)));
  answer.set("td", JsonValue(std::move(td)));
}

}  // namespace

Result<std::int32_t> parse_history_date(std::string_view text) {
  // The parsed date's own YYYYMMDD: a one-digit month or day ("2025-9-1")
  // still gives 20250901 rather than the digits with the hyphens removed.
  const auto date = parse_date_text(text);
  if (!date) return fail("history_date_invalid");
  return date_to_yyyymmdd(*date);
}

Result<JsonValue> write_history_request_identity(const HistoryPlan& plan, const FuturesReadContext& context) {
  auto next_open = next_open_trading_date(plan.selected_last_trading_date, plan.calendar_sha256);
  if (!next_open) return std::unexpected(std::move(next_open.error()));
  JsonValue id = JsonValue::object();
  id.set("canonical_id", plan.canonical);
  id.set("resolution", plan.requested_resolution);
  id.set("rule_sha256", plan.rule_sha256);
  id.set("calendar_sha256", plan.calendar_sha256);
  id.set("base_generation", plan.generation);
  id.set("base_manifest_sha256", plan.manifest_sha256);
  id.set("through_trading_date", plan.through_trading_date);
  id.set("selected_last_trading_date", plan.selected_last_trading_date);
  // Null when the next open day lies past the calendar.
  id.set("next_open_trading_date", *next_open ? JsonValue(std::move(**next_open)) : JsonValue());
  id.set("price_mode", plan.price_mode);
  id.set("source_contract", plan.source_contract);
  id.set("engine_abi", plan.engine_abi);
  id.set("coverage_catalog_sha256", plan.coverage_catalog_sha256);
  id.set("request_from", context.from);
  id.set("request_to", context.to);
  id.set("request_countback", context.countback);
  id.set("execution_mode", kClientExecutionMode);
  id.set("window_contract", context.window_contract);
  return id;
}

Result<JsonValue> derive_native_daily_window(DerivationInput input, std::optional<BackAdjustmentPlan> adjustment,
                                             std::vector<std::int32_t> no_trade_dates) {
  if (history_execution_minute_count(input.resolution)) return fail("native_daily_resolution_invalid");
  return derive_history_checked(std::move(input), std::nullopt, std::move(adjustment), std::move(no_trade_dates));
}

Result<JsonValue> execute_history_rows(const HistoryPlan& plan, const FuturesReadContext& context,
                                       std::vector<SourceRow> rows, const std::optional<BackAdjustmentPlan>& adjustment,
                                       const std::optional<std::vector<std::int32_t>>& no_trade_dates) {
  // 1. Plan and context belong together.
  if (!history_execution_context_matches(plan, context)) return fail("history_context_mismatch");

  // 2. The plan's rules and calendar load and are the ones it names.
  auto engine = session_engine_for_identity(plan.rule_sha256, plan.calendar_sha256);
  if (!engine) return fail("history_rules_invalid");
  if (engine->identity.rules_sha256 != plan.rule_sha256 || engine->identity.calendar_sha256 != plan.calendar_sha256) {
    return fail("history_rules_mismatch");
  }

  // 3. Authority dates.
  auto instrument_first = parse_history_date(plan.instrument_first_trading_date);
  if (!instrument_first) return std::unexpected(std::move(instrument_first.error()));
  auto selected_first = parse_history_date(plan.selected_first_trading_date);
  if (!selected_first) return std::unexpected(std::move(selected_first.error()));
  auto selected_last = parse_history_date(plan.selected_last_trading_date);
  if (!selected_last) return std::unexpected(std::move(selected_last.error()));
  std::optional<std::int32_t> terminal;
  if (plan.instrument_terminal_trading_date) {
    auto parsed = parse_history_date(*plan.instrument_terminal_trading_date);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    terminal = *parsed;
  }
  const std::int32_t last_proven = terminal.value_or(*selected_last);

  // 4. The history meta.
  auto meta = write_history_request_identity(plan, context);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (adjustment) {
    meta->set("price_mode", "back_adjusted");
    meta->set("back_adjustment_authority_sha256", adjustment->authority_sha256);
  }

  // 5. A boundary plan answers "no data" and nothing else.
  if (plan.delivery == PlannedObjectKind::kBoundaryNoData) {
    if (!rows.empty() || !plan.objects.empty() || plan.boundary_reason != "before_source_start") {
      return fail("history_boundary_invalid");
    }
    meta->set("window_source_exhausted", true);
    meta->set("source_boundary", "before_source_start");
    JsonValue answer = JsonValue::object();
    answer.set("s", "no_data");
    answer.set("ov_futures_history", std::move(*meta));
    answer.set("ov_request_context", write_futures_read_context(context));
    return answer;
  }

  // 6. Every other plan lists objects and comes with sound rows.
  if (plan.objects.empty() || plan.boundary_reason || plan.boundary_next_time || rows.empty() ||
      !std::all_of(rows.begin(), rows.end(), history_execution_row_sound)) {
    return fail("history_rows_invalid");
  }

  // 7. Order by time; equal times overlap.
  std::stable_sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.t < b.t; });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i - 1].t == rows[i].t) return fail("history_rows_overlap");
  }

  // 8. Inside the authority's selected dates.
  for (const SourceRow& r : rows) {
    if (r.trading_date < *selected_first || r.trading_date > *selected_last) {
      return fail("history_rows_outside_authority");
    }
  }

  // 9. Rows before the adjustment's coverage are not served.
  if (adjustment) {
    std::erase_if(rows, [&](const SourceRow& r) { return r.trading_date < adjustment->coverage_from_trading_date; });
    if (rows.empty()) return fail("history_rows_empty");
  }

  // 10. The span of trading dates.
  std::int32_t first_date = rows.front().trading_date;
  std::int32_t last_date = rows.front().trading_date;
  for (const SourceRow& r : rows) {
    first_date = std::min(first_date, r.trading_date);
    last_date = std::max(last_date, r.trading_date);
  }

  // 11. Sparse minute sources get their placeholders.
  if (!plan.base_period.empty() && plan.base_period.back() == 'm' &&
      (plan.source_contract == kHistoryExecutionLc1Contract || plan.source_contract == kLc5SourceContract)) {
    auto filled = sparse_fill_minutes(plan.canonical, plan.base_period, plan.source_contract, plan.rule_sha256,
                                      plan.calendar_sha256, first_date, last_date, std::move(rows));
    if (!filled) return std::unexpected(std::move(filled.error()));
    rows = std::move(*filled);
  }

  // 12. Back adjustment.
  if (adjustment) {
    auto adjusted = apply_back_adjustment(*adjustment, adjustment->authority_sha256, std::move(rows));
    if (!adjusted) return std::unexpected(std::move(adjusted.error()));
    rows = std::move(*adjusted);
  }

  // 13. Native resolution: cut the window.
  if (!plan.requires_derivation) {
    if (rows.empty()) return fail("history_rows_empty");
    const bool exhausted = rows.front().trading_date == *instrument_first;
    std::vector<std::int64_t> times;
    times.reserve(rows.size());
    for (const SourceRow& r : rows) times.push_back(r.t);
    auto selection = select_window_indices(times, context.from, context.to, context.countback, exhausted);
    if (!selection) return fail("history_window:" + std::string(window_selection_error_name(selection.error())));
    meta->set("window_source_exhausted", selection->source_exhausted);
    JsonValue answer = JsonValue::object();
    answer.set("s", selection->indices.empty() ? "no_data" : "ok");
    if (!selection->indices.empty()) history_execution_write_columns(answer, rows, selection->indices);
    answer.set("ov_futures_history", std::move(*meta));
    answer.set("ov_request_context", write_futures_read_context(context));
    return answer;
  }

  // 14. Derived resolution.
  std::optional<JsonValue> base_daily;
  if (history_execution_day_based(plan.requested_resolution)) base_daily = write_bar_rows(rows);
  if (context.countback > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("history_countback_invalid");
  }
  std::int64_t window_from = context.from;
  if (adjustment && !rows.empty()) window_from = std::min(std::max(rows.front().t, context.from), context.to);

  DerivationInput input;
  input.canonical = plan.canonical;
  input.resolution = plan.requested_resolution;
  input.generation = plan.generation;
  input.manifest_sha256 = plan.manifest_sha256;
  input.through_trading_date = plan.through_trading_date;
  input.rule_sha256 = plan.rule_sha256;
  input.calendar_sha256 = plan.calendar_sha256;
  input.instrument_terminal_reason = plan.instrument_terminal_reason;
  input.request_from = window_from;
  input.request_to = context.to;
  input.request_countback = static_cast<std::int64_t>(context.countback);
  input.instrument_first_trading_date = *instrument_first;
  input.instrument_terminal_trading_date = last_proven;
  input.instrument_delisted = terminal.has_value();
  input.selected_first_trading_date = first_date;
  input.selected_last_trading_date = last_date;
  input.rows = std::move(rows);

  Result<JsonValue> derived = [&]() -> Result<JsonValue> {
    if (no_trade_dates && plan.base_period == "1d" && plan.requested_resolution != "1D") {
      std::vector<std::int32_t> dates = *no_trade_dates;
      if (adjustment) std::erase_if(dates, [&](std::int32_t d) { return d < first_date; });
      return derive_native_daily_window(std::move(input), adjustment, std::move(dates));
    }
    std::optional<std::string> base_minutes;
    if (!plan.base_period.empty() && plan.base_period.back() == 'm') {
      base_minutes = plan.base_period.substr(0, plan.base_period.size() - 1);
    }
    return derive_history_checked(std::move(input), std::move(base_minutes), adjustment, std::nullopt);
  }();
  if (!derived) return derived;
  if (!derived->is_object()) return fail("history_identity_missing");
  auto& members = derived->as_object();
  const auto history = members.find("ov_futures_history");
  if (history == members.end() || !history->second.is_object()) return fail("history_identity_missing");
  for (auto& [name, value] : meta->as_object()) history->second.set(name, value);
  history->second.set("window_source_exhausted", first_date == *instrument_first);
  if (base_daily) derived->set("ov_futures_base_1d_rows", std::move(*base_daily));
  derived->set("ov_request_context", write_futures_read_context(context));
  return derived;
}

Result<JsonValue> execute_history_objects(const HistoryPlan& plan, const FuturesReadContext& context,
                                          std::vector<DecodedHistoryObject> objects) {
  auto rows = validate_history_objects(plan.objects, std::move(objects));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return execute_history_rows(plan, context, std::move(*rows));
}

Result<JsonValue> handle_history_rows_request(HistoryRowsRequest request) {
  return execute_history_rows(request.plan, request.context, std::move(request.rows));
}

Result<JsonValue> handle_history_objects_request(HistoryObjectsRequest request) {
  return execute_history_objects(request.plan, request.context, std::move(request.objects));
}

}  // namespace cme
