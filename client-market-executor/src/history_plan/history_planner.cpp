#include "history_plan/history_planner.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "futures_read_context.hpp"
#include "futures_window/window_selection.hpp"
#include "history_plan/authority_boundary.hpp"
#include "saturating_int.hpp"

namespace cme {

namespace {

// How a chart resolution is served from the stored periods.
struct HistoryPlannerResolution {
  std::string base_period;
  bool requires_derivation = false;
  char unit = 0;             // 'D', 'W', 'M' for calendar derivations, 0 for minutes
  std::uint64_t count = 0;   // N of the derived resolution
  std::uint64_t base_minutes = 0;
};

constexpr std::array<std::string_view, 2> kHistoryPlannerLc5Edges{
    "tdx-lc5-derived-history-realtime-composition-v1", "tdx-5m-history-realtime-composition-v1"};

// An optional "+" then digits only, within 16 bits.
std::optional<std::uint64_t> history_planner_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<HistoryPlannerResolution> history_planner_resolution(std::string_view resolution) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNative{{
      {"1", "1m"}, {"5", "5m"}, {"15", "15m"}, {"30", "30m"}, {"60", "60m"}, {"1D", "1d"}}};
  for (const auto& [word, period] : kNative) {
    if (resolution == word) return HistoryPlannerResolution{std::string(period), false, 0, 0, 0};
  }
  if (resolution.empty()) return std::nullopt;
  const char last = resolution.back();
  if (last == 'D' || last == 'W' || last == 'M') {
    const auto n = history_planner_count(resolution.substr(0, resolution.size() - 1));
    if (!n) return std::nullopt;
    const bool fits = (last == 'D' && *n >= 2 && *n <= 365) || (last == 'W' && *n >= 1 && *n <= 52) ||
                      (last == 'M' && *n >= 1 && *n <= 120);
    if (!fits) return std::nullopt;
    return HistoryPlannerResolution{"1d", true, last, *n, 0};
  }
  const auto n = history_planner_count(resolution);
  if (!n || *n < 1 || *n > 240) return std::nullopt;
  if (*n % 15 == 0) return HistoryPlannerResolution{"15m", true, 0, *n, 15};
  if (*n % 5 == 0) return HistoryPlannerResolution{"5m", true, 0, *n, 5};
  return HistoryPlannerResolution{"1m", true, 0, *n, 1};
}

bool history_planner_has_lc5_edge(const ResolvedAuthorityIndex& authority, const ActiveCoverage& active) {
  return std::any_of(authority.source_compatibility.begin(), authority.source_compatibility.end(),
                     [&](const SourceCompatibility& edge) {
                       return std::find(kHistoryPlannerLc5Edges.begin(), kHistoryPlannerLc5Edges.end(),
                                        edge.edge_id) != kHistoryPlannerLc5Edges.end() &&
                              edge.eo_source_contract == kLc5SourceContract &&
                              edge.price_mode == active.price_mode && edge.rule_sha256 == authority.rule_sha256 &&
                              edge.calendar_sha256 == authority.calendar_sha256 &&
                              edge.engine_abi == authority.engine_abi;
                     });
}

std::string history_planner_date_text(std::int32_t date) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", date / 10000, (date / 100) % 100, date % 100);
  return out;
}

const std::vector<HistoryObject>& history_planner_period_objects(const SealedObjectMap& map, const std::string& period) {
  static const std::vector<HistoryObject> kNone;
  const auto it = map.find(period);
  return it == map.end() ? kNone : it->second;
}

bool history_planner_object_before(const HistoryObject* a, const HistoryObject* b) {
  if (a->t_min != b->t_min) return a->t_min < b->t_min;
  if (a->t_max != b->t_max) return a->t_max < b->t_max;
  return a->key < b->key;
}

std::uint64_t history_planner_base_countback(const HistoryPlannerResolution& res, const HistoryPlanQuery& query,
                                             std::int64_t span_start) {
  if (!res.requires_derivation) return query.countback;
  if (res.base_period == "1d") {
    const std::uint64_t m = res.unit == 'D' ? res.count : res.unit == 'W' ? 7 * res.count : 31 * res.count;
    const std::uint64_t a = saturating_mul_u64(saturating_add_u64(query.countback, 1), m);
    const std::int64_t span = std::max<std::int64_t>(0, saturating_sub(query.to, span_start));
    const std::uint64_t b = static_cast<std::uint64_t>(span / 86400) + 2;
    return std::min(a, b);
  }
  return saturating_add_u64(saturating_mul_u64(query.countback, res.count / res.base_minutes), 600);
}

PlannedHistoryObject history_planner_ordinary(const HistoryObject& object) {
  PlannedHistoryObject out;
  out.kind = std::string(planned_object_kind_word(PlannedObjectKind::kOrdinary));
  out.key = object.key;
  out.bytes = object.bytes;
  out.sha256 = object.sha256;
  out.rows = object.rows;
  out.t_min = object.t_min;
  out.t_max = object.t_max;
  out.segment = object.segment;
  out.trading_month = object.trading_month;
  return out;
}

}  // namespace

std::string_view history_plan_error_name(HistoryPlanError error) {
  switch (error) {
    case HistoryPlanError::RequestInvalid: return "RequestInvalid";
    case HistoryPlanError::InstrumentUnknown: return "InstrumentUnknown";
    case HistoryPlanError::ResolutionUnsupported: return "ResolutionUnsupported";
    case HistoryPlanError::PeriodUnavailable: return "PeriodUnavailable";
    case HistoryPlanError::ObjectConflict: return "ObjectConflict";
    case HistoryPlanError::BoundaryProofInvalid: return "BoundaryProofInvalid";
  }
  return "RequestInvalid";
}

std::expected<HistoryPlan, HistoryPlanError> plan_history(const ResolvedAuthorityIndex& authority,
                                                          const HistoryPlanQuery& query) {
  if (query.canonical.empty() || query.to < query.from || query.countback == 0) {
    return std::unexpected(HistoryPlanError::RequestInvalid);
  }
  const auto it = authority.instruments.find(query.canonical);
  if (it == authority.instruments.end()) return std::unexpected(HistoryPlanError::InstrumentUnknown);
  return build_history_plan(authority, it->second, query);
}

std::expected<HistoryPlan, HistoryPlanError> build_history_plan(const ResolvedAuthorityIndex& authority,
                                                                const ResolvedInstrument& instrument,
                                                                const HistoryPlanQuery& query) {
  const StableInstrument& stable = instrument.stable;
  const ActiveCoverage& active = instrument.active;

  // 1. Base period, derivation and the source contract of the plan.
  const auto res = history_planner_resolution(query.resolution);
  if (!res) return std::unexpected(HistoryPlanError::ResolutionUnsupported);
  HistoryPlan plan;
  plan.source_contract = active.source_contract;
  if (res->requires_derivation && (res->base_period == "5m" || res->base_period == "15m")) {
    if (!history_planner_has_lc5_edge(authority, active)) return std::unexpected(HistoryPlanError::PeriodUnavailable);
    plan.source_contract = std::string(kLc5SourceContract);
  }
  plan.execution_mode = std::string(kClientExecutionMode);
  plan.window_contract = std::string(kWindowContract);
  plan.canonical = query.canonical;
  plan.requested_resolution = query.resolution;
  plan.base_period = res->base_period;
  plan.requires_derivation = res->requires_derivation;
  plan.generation = authority.generation;
  plan.manifest_sha256 = authority.manifest_sha256;
  plan.through_trading_date = authority.through_trading_date;
  plan.rule_sha256 = authority.rule_sha256;
  plan.calendar_sha256 = authority.calendar_sha256;
  plan.engine_abi = authority.engine_abi;
  plan.coverage_catalog_sha256 = authority.coverage_catalog_sha256;
  plan.instrument_terminal_trading_date = stable.terminal_trading_date;
  plan.instrument_terminal_reason = stable.terminal_reason;
  plan.selected_first_trading_date = active.selected_first_trading_date;
  plan.selected_last_trading_date = active.selected_last_trading_date;
  plan.price_mode = active.price_mode;

  // 2. The base period's objects, sealed first.
  std::vector<const HistoryObject*> all;
  for (const auto& o : history_planner_period_objects(stable.sealed_objects, res->base_period)) all.push_back(&o);
  for (const auto& o : history_planner_period_objects(active.current_objects, res->base_period)) all.push_back(&o);

  // 3. Source start and the instrument's first trading date.
  const HistoryObject* earliest = nullptr;
  for (const HistoryObject* o : all) {
    if (earliest == nullptr || o->t_min < earliest->t_min) earliest = o;
  }
  const bool start_known = stable.source_start_ts.has_value();
  std::int64_t source_start = 0;
  plan.instrument_first_trading_date = stable.first_trading_date.value_or(active.selected_first_trading_date);
  if (start_known) {
    source_start = *stable.source_start_ts;
    if (earliest != nullptr && source_start < earliest->t_min) {
      source_start = earliest->t_min;
      plan.instrument_first_trading_date = history_planner_date_text(earliest->first_trading_date);
    }
  }

  // 4. Bars of the base period the window needs.
  const std::uint64_t base_countback =
      history_planner_base_countback(*res, query, start_known ? source_start : query.from);

  // 5. A window wholly before the source start: a proven boundary, no objects.
  if (start_known && source_start >= query.to) {
    if (!check_authority_boundary(query.canonical, query.resolution, plan.instrument_first_trading_date,
                                  authority.rule_sha256, authority.calendar_sha256, res->requires_derivation)) {
      return std::unexpected(HistoryPlanError::BoundaryProofInvalid);
    }
    plan.delivery = PlannedObjectKind::kBoundaryNoData;
    plan.boundary_reason = "before_source_start";
    return plan;
  }

  // 6. The hot pack, when it alone serves the window.
  if (active.hot_pack && !all.empty()) {
    const auto cov_it = active.hot_pack->coverage_by_period.find(res->base_period);
    if (cov_it != active.hot_pack->coverage_by_period.end() && cov_it->second) {
      const HotPackCoverage& cov = *cov_it->second;
      std::int64_t latest = std::numeric_limits<std::int64_t>::min();
      for (const HistoryObject* o : all) latest = std::max(latest, o->t_max);
      const bool at_start = start_known && cov.t_min == source_start;
      const std::uint64_t usable = latest == query.to && cov.rows > 0 ? cov.rows - 1 : cov.rows;
      if (cov.t_max == latest && query.to >= latest && (query.from >= cov.t_min || at_start) &&
          (at_start || base_countback <= usable)) {
        const HotPackObject& pack = *active.hot_pack;
        PlannedHistoryObject hot;
        hot.kind = std::string(planned_object_kind_word(PlannedObjectKind::kHotPack));
        hot.key = pack.key;
        hot.bytes = pack.bytes;
        hot.sha256 = pack.sha256;
        hot.rows = pack.rows;
        hot.t_min = cov.t_min;
        hot.t_max = latest;
        hot.segment = "hot";
        hot.requested_period = res->base_period;
        hot.requested_period_rows = cov.rows;
        hot.expected_latest = latest;
        hot.rows_by_period = pack.rows_by_period;
        plan.objects.push_back(std::move(hot));
        plan.delivery = PlannedObjectKind::kHotPack;
        return plan;
      }
    }
  }

  // 7. Ordinary objects.
  if (all.empty() && start_known) return std::unexpected(HistoryPlanError::PeriodUnavailable);
  std::stable_sort(all.begin(), all.end(), history_planner_object_before);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i]->t_min <= all[i - 1]->t_max) return std::unexpected(HistoryPlanError::ObjectConflict);
  }
  {
    std::vector<std::string_view> keys;
    keys.reserve(all.size());
    for (const HistoryObject* o : all) keys.push_back(o->key);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
      return std::unexpected(HistoryPlanError::ObjectConflict);
    }
  }
  std::vector<bool> selected(all.size(), false);
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const HistoryObject& o = *all[i];
    if (o.t_min > query.to || o.t_max < query.from) continue;
    selected[i] = true;
    if (o.t_min < query.from) continue;
    if (o.t_max < query.to) counted = saturating_add_u64(counted, o.rows);
    else if (o.t_max == query.to && o.rows > 0) counted = saturating_add_u64(counted, o.rows - 1);
  }
  // Countback extension: older whole objects before `from`, newest first. The
  // objects are sorted and disjoint, so walking back from the end meets them in
  // the order the extension takes them.
  for (std::size_t i = all.size(); i > 0 && counted < base_countback; --i) {
    const HistoryObject& o = *all[i - 1];
    if (o.t_max >= query.from || selected[i - 1]) continue;
    selected[i - 1] = true;
    counted = saturating_add_u64(counted, o.rows);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (selected[i]) plan.objects.push_back(history_planner_ordinary(*all[i]));
  }
  plan.delivery = start_known ? PlannedObjectKind::kOrdinary : PlannedObjectKind::kSourcePending;
  return plan;
}

Result<JsonValue> handle_history_plan_request(const HistoryPlanRequest& request) {
  const FuturesReadContext& context = request.context;
  if (!is_countback_lower_bound_contract(context)) return fail("executor_window_invalid");
  const auto it = request.authority.instruments.find(context.target.canonical);
  if (it == request.authority.instruments.end() ||
      it->second.active.price_mode != price_mode_word(context.target.price_mode)) {
    return fail("executor_price_mode_mismatch");
  }
  HistoryPlanQuery query{context.target.canonical, context.target.resolution, context.from, context.to,
                         context.countback};
  auto plan = plan_history(request.authority, query);
  if (!plan) return fail(std::string(history_plan_error_name(plan.error())));
  JsonValue answer = JsonValue::object();
  answer.set("context", write_futures_read_context(context));
  answer.set("plan", write_history_plan(*plan));
  return answer;
}

}  // namespace cme
