/*
 * Turns a read context and an installed root into one plan record. Back adjustment is settled
 * first when the request asks for it, then the planner runs on the instrument's index entry. An
 * adjusted request may be planned twice, because the cut at the coverage start needs the base
 * period and first day of the first plan. The final plan names the rules and calendar for the
 * session engine, its last bar leads to the cutover day, and the history-only answer follows from
 * that day. Each failure ends the call with a code, so no partial plan comes back.
 */
#include "authority/web_history_plan.hpp"

#include <algorithm>
#include <limits>

#include "authority/web_authority_store.hpp"
#include "back_adjustment/back_adjustment_authority.hpp"
#include "derive/calendar_date.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_window/window_selection.hpp"
#include "history_plan/history_planner.hpp"
#include "trading_date.hpp"

namespace cme {

namespace {

// Seconds added to a UTC time before it is divided into days, so that days break at midnight
// UTC+8, and subtracted to turn such a midnight back into UTC.
constexpr std::int64_t kWebHistoryPlanUtc8 = 28800;
constexpr std::string_view kWebHistoryPlanDayContract = "tdx_day_completed_v1";
constexpr std::string_view kWebHistoryPlanMappingSchema = "cn-futures-current-mapping-v1";

// Null covers both a value that is not an object and a missing name, so callers test one pointer.
// The pointer refers into `v` and must not outlive it.
const JsonValue* web_history_plan_member(const JsonValue& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.as_object().find(name);
  return it == v.as_object().end() ? nullptr : &it->second;
}

// The period's objects of an instrument, sealed first.
std::vector<const HistoryObject*> web_history_plan_daily_objects(const ResolvedInstrument& instrument) {
  // The pointers refer into the instrument's own lists, so they hold only while the instrument
  // lives unchanged. An instrument without daily objects gives an empty list, not an error.
  std::vector<const HistoryObject*> out;
  for (const SealedObjectMap* map : {&instrument.stable.sealed_objects, &instrument.active.current_objects}) {
    const auto it = map->find("1d");
    if (it == map->end()) continue;
    for (const HistoryObject& o : it->second) out.push_back(&o);
  }
  return out;
}

// Sealed and current objects are counted together, so a second daily object fails the check even
// when its digest is the same. A missing or non-string digest fails too, and `front()` is reached
// only after the size test.
bool web_history_plan_single_daily(const ResolvedInstrument& instrument, const JsonValue* digest) {
  const auto daily = web_history_plan_daily_objects(instrument);
  return digest != nullptr && digest->type() == JsonType::kString && daily.size() == 1 &&
         daily.front()->sha256 == digest->as_string();
}

// A through date: a whole number within 32 bits whose eight digits read as a date.
std::optional<std::int32_t> web_history_plan_through(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  std::int64_t n = 0;
  // The upper bound is tested while the value is still unsigned; a huge number cast first could
  // turn negative.
  if (v->type() == JsonType::kUInt && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    n = static_cast<std::int64_t>(v->as_u64());
  } else if (v->type() == JsonType::kInt && v->as_i64() >= std::numeric_limits<std::int32_t>::min()) {
    n = v->as_i64();
  } else {
    return std::nullopt;
  }
  // The range test comes before the narrowing cast and fixes the length: 2025301 stops here,
  // 20250301 goes on to the date parser, and 20251341 has eight digits but is no date.
  if (n < 10000000 || n > 99999999 || !parse_yyyymmdd_date(static_cast<std::int32_t>(n))) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// The number must already be a valid date, since the optional is dereferenced untested; the caller
// passes what `web_history_plan_through` accepted. 20250301 becomes "2025-03-01", a form whose
// text order is date order, which the comparisons of days rely on.
std::string web_history_plan_day_text(std::int32_t yyyymmdd) {
  return format_date_text(*parse_yyyymmdd_date(yyyymmdd));
}

struct WebHistoryPlanAdjustment {
  BackAdjustmentPlan plan;
  std::string through_day;
};

// Checks the adjustment document against the index before it is parsed into offsets. The first
// failing check decides the code: with both a bad component and a missing observation, the
// component's code is returned.
Result<WebHistoryPlanAdjustment> web_history_plan_adjustment(const VerifiedWebAuthority& root,
                                                             const std::string& canonical) {
  const auto meta_it = root.instruments.find(canonical);
  if (meta_it == root.instruments.end()) return fail("web_history_instrument_unknown");
  const WebInstrumentMetadata& meta = meta_it->second;
  // An unset optional and a stored JSON null count alike as no adjustment.
  if (!meta.back_adjustment || meta.back_adjustment->is_null()) return fail("web_history_back_adjustment_unavailable");
  const JsonValue& doc = *meta.back_adjustment;

  // The continuous series has exactly the daily object the authority names.
  const auto inst_it = root.index.instruments.find(canonical);
  // One code stands for a wrong kind, no index entry, and a daily object that is missing, doubled
  // or of another digest. The lookup test must come before the last check, which dereferences
  // `inst_it`.
  if (meta.instrument_kind != "continuous" || inst_it == root.index.instruments.end() ||
      !web_history_plan_single_daily(inst_it->second, web_history_plan_member(doc, "continuous_daily_object_sha256"))) {
    return fail("web_history_adjustment_continuous_daily_mismatch");
  }
  // So does each component contract.
  const JsonValue* components = web_history_plan_member(doc, "component_daily_object_sha256");
  // An empty component list is refused as well, because the loop below would pass it with nothing
  // checked.
  if (components == nullptr || !components->is_object() || components->as_object().empty()) {
    return fail("web_history_adjustment_component_daily_missing");
  }
  for (const auto& [contract, digest] : components->as_object()) {
    const auto contract_meta = root.instruments.find(contract);
    const auto contract_inst = root.index.instruments.find(contract);
    if (contract_meta == root.instruments.end() || contract_meta->second.instrument_kind != "month" ||
        contract_inst == root.index.instruments.end() || !web_history_plan_single_daily(contract_inst->second, &digest)) {
      return fail("web_history_adjustment_component_daily_mismatch");
    }
  }
  const auto through = web_history_plan_through(web_history_plan_member(doc, "through_trading_date"));
  if (!through) return fail("web_history_through_invalid");
  WebHistoryPlanAdjustment out;
  out.through_day = web_history_plan_day_text(*through);

  // Past the index's through date the current contract must be observed.
  if (out.through_day > root.index.through_trading_date) {
    // The days were compared as text: "2025-03-01" against an index through "2025-02-28" lands
    // here, while equal days need no observation.
    if (!meta.mapping_observation || meta.mapping_observation->is_null()) {
      return fail("web_history_adjustment_observation_missing");
    }
    const JsonValue& obs = *meta.mapping_observation;
    const JsonValue* schema = web_history_plan_member(obs, "schema");
    const JsonValue* continuous = web_history_plan_member(obs, "continuous");
    const JsonValue* day = web_history_plan_member(obs, "trading_date");
    const JsonValue* active = web_history_plan_member(obs, "active_contract");
    const JsonValue* authority = web_history_plan_member(obs, "authority_sha256");
    const JsonValue* current = web_history_plan_member(doc, "current_contract");
    const JsonValue* doc_authority = web_history_plan_member(doc, "authority_sha256");
    // `through` is set at this point, so a missing or malformed observation day reads as empty and
    // cannot equal it. Contract and authority digest must match the document's own, which ties the
    // observation to this adjustment and not to an earlier one.
    const bool confirmed =
        schema != nullptr && *schema == JsonValue(kWebHistoryPlanMappingSchema) && continuous != nullptr &&
        *continuous == JsonValue(canonical) && web_history_plan_through(day) == through && active != nullptr &&
        current != nullptr && *active == *current && authority != nullptr && doc_authority != nullptr &&
        *authority == *doc_authority;
    if (!confirmed) return fail("web_history_adjustment_observation_mismatch");
  }
  auto plan = read_back_adjustment_authority(doc, canonical, *through);
  if (!plan) return std::unexpected(std::move(plan.error()));
  out.plan = std::move(*plan);
  return out;
}

// The prefix keeps planner errors apart from this level's codes, as in
// "web_history_plan:ResolutionUnsupported".
std::string web_history_plan_error(HistoryPlanError error) {
  return "web_history_plan:" + std::string(history_plan_error_name(error));
}

}  // namespace

Result<std::optional<std::int64_t>> web_history_adjustment_boundary(std::string_view canonical,
                                                                    std::string_view base_period,
                                                                    std::string_view first_day,
                                                                    std::string_view coverage_day) {
  // The text comparison runs before any parsing or session lookup. An empty optional is a success
  // and means that the series needs no cut.
  if (coverage_day <= first_day) return std::optional<std::int64_t>{};
  if (base_period == "1d") {
    const auto date = parse_date_text(coverage_day);
    if (!date) return fail("web_history_adjustment_coverage_invalid");
    // For 2025-09-17 the day number 20348 gives 20348 * 86400 - 28800 = 1758038400, which is 16:00
    // UTC on the 16th.
    return std::optional<std::int64_t>{day_number(*date) * 86400 - kWebHistoryPlanUtc8};
  }
  auto engine = load_default_session_engine();
  if (!engine) return fail("web_history_rules_invalid");
  auto session = resolve_trading_session(*engine, canonical, coverage_day);
  if (!session || session->minute_ends.empty()) return fail("web_history_adjustment_boundary_unavailable");
  // With a night session the first bar lies on an earlier calendar day: 2025-09-17 opens with the
  // 21:01 bar of the 16th. Starting at midnight instead would drop the bars before it.
  return std::optional<std::int64_t>{session->minute_ends.front()};
}

Result<WebHistoryPlan> plan_web_history(const FuturesReadContext& context) {
  // 1. The installed root, shared for the rest of the call.
  auto installed = web_authority_store_get(context.plan_revision);
  // `root` and `index` refer into what `installed` holds, so it must stay in scope until the plan
  // is finished.
  if (!installed) return std::unexpected(std::move(installed.error()));
  const VerifiedWebAuthority& root = **installed;
  const ResolvedAuthorityIndex& index = root.index;
  const std::string& canonical = context.target.canonical;

  // 2. Window.
  if (!is_countback_lower_bound_contract(context)) return fail("web_history_window_invalid");

  // 3. Back adjustment: metadata, daily objects, observation, then the plan.
  std::optional<WebHistoryPlanAdjustment> adjustment;
  // A raw request skips these checks, so a faulty adjustment document does not stop it.
  if (context.target.price_mode == PriceMode::kBackAdjusted) {
    auto got = web_history_plan_adjustment(root, canonical);
    if (!got) return std::unexpected(std::move(got.error()));
    adjustment = std::move(*got);
  }

  // 4-5. The history plan of the instrument.
  const auto inst_it = index.instruments.find(canonical);
  if (inst_it == index.instruments.end()) return fail("web_history_instrument_unknown");
  const HistoryPlanQuery query{canonical, context.target.resolution, context.from, context.to, context.countback};
  auto history = build_history_plan(index, inst_it->second, query);
  if (!history) return fail(web_history_plan_error(history.error()));

  // 6. Nothing before the adjusted coverage is planned.
  if (adjustment) {
    const auto coverage = parse_yyyymmdd_date(adjustment->plan.coverage_from_trading_date);
    if (!coverage) return fail("web_history_adjustment_coverage_invalid");
    const std::string coverage_day = format_date_text(*coverage);
    // The base period and first day come from the first plan, which is why the boundary cannot be
    // worked out before it.
    auto boundary = web_history_adjustment_boundary(canonical, history->base_period,
                                                    history->instrument_first_trading_date, coverage_day);
    if (!boundary) return std::unexpected(std::move(boundary.error()));
    if (*boundary) {
      // The cut is made on a copy, because the installed root is shared and must not change. Start
      // time and first day are set together to agree with each other, and the second plan replaces
      // the first for the steps below.
      ResolvedInstrument cut = inst_it->second;
      cut.stable.source_start_ts = **boundary;
      cut.stable.first_trading_date = coverage_day;
      history = build_history_plan(index, cut, query);
      if (!history) return fail(web_history_plan_error(history.error()));
    }
  }

  // 7. Source contract marking.
  if (history->base_period == "1d") {
    history->source_contract = std::string(kWebHistoryPlanDayContract);
  } else if (minute_base_period(context.target.resolution) == 5) {
    // This looks at the requested resolution, not at the plan's base period. Plans that match
    // neither branch keep the source contract the planner gave them.
    history->source_contract = std::string(kLc5SourceContract);
  }

  WebHistoryPlan out;
  out.context = context;
  out.catalog_binding_warnings = root.catalog_binding_warnings;
  // 8. History objects are fetched raw under the index's manifest.
  out.execution_context = context;
  // The received revision names the web root, while the index carries its own manifest digest. The
  // offsets travel apart in `back_adjustment`, and `out.context` keeps the mode that was asked
  // for.
  out.execution_context.plan_revision = index.manifest_sha256;
  out.execution_context.target.price_mode = PriceMode::kRawUnadjusted;

  // 9. Rules and calendar of the plan.
  auto engine = session_engine_for_identity(history->rule_sha256, history->calendar_sha256);
  // Rules that cannot be matched to the plan's digests are an error; there is no fallback to the
  // default engine.
  if (!engine) return fail("web_history_rules_invalid");

  // 10. Cutover day: the session day holding the last planned bar.
  std::string day = history->selected_last_trading_date;
  if (!history->objects.empty()) {
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    // Takes the largest end time, so the order of the planned objects does not matter.
    for (const PlannedHistoryObject& o : history->objects) latest = std::max(latest, o.t_max);
    // Guards the addition below against overflow.
    if (latest > std::numeric_limits<std::int64_t>::max() - kWebHistoryPlanUtc8) {
      return fail("web_history_object_time_invalid");
    }
    const std::int64_t shifted = latest + kWebHistoryPlanUtc8;
    // Rounds down for times before 1970 too: a shifted value of -1 gives day -1, where plain
    // division would give 0. A last bar at 1758092400 shifts to 1758121200 and gives day 20348,
    // 2025-09-17.
    const std::int64_t day_no = shifted >= 0 ? shifted / 86400 : -((-shifted + 86399) / 86400);
    const auto base = date_from_day_number(day_no);
    if (!base) return fail("web_history_object_time_invalid");
    std::optional<std::string> found;
    // The calendar day of a bar need not be its trading day, since a 21:01 night bar belongs to
    // the next one. Offsets 0 to 10 are tried and the first match wins.
    for (std::int64_t k = 0; k <= 10 && !found; ++k) {
      found = trading_day_holding_minute(*engine, canonical, *base, latest, k);
    }
    if (!found) return fail("web_history_object_day_unresolved");
    day = std::move(*found);
  }
  // The cutover never falls before the day the adjustment reaches; the later text is the later
  // date.
  if (adjustment) day = std::max(day, adjustment->through_day);
  auto day_session = resolve_trading_session(*engine, canonical, day);
  // The day may come from the planner or the adjustment and not from a bar, so its session is
  // checked here. `back()` below needs at least one bar.
  if (!day_session || day_session->minute_ends.empty()) return fail("web_history_object_day_unresolved");
  out.source_cutover_trading_day = day;

  // 11. History only, unless the window reaches a later session.
  if (history->delivery == PlannedObjectKind::kSourcePending) {
    out.history_only = false;
  } else {
    out.history_only = true;
    // `to` is exclusive, hence the `+ 1`: a last bar at 15:00:00 is fully covered by a window
    // ending at 15:00:01. No-data plans and instruments with a terminal day stay history only
    // however far the window reaches.
    if (history->delivery != PlannedObjectKind::kBoundaryNoData && !history->instrument_terminal_trading_date &&
        day_session->minute_ends.back() + 1 < context.to) {
      // Set before the lookups, so that a failure in any of them leaves the answer at false.
      out.history_only = false;
      // A next open day past the calendar is not known: the window may reach it.
      auto next_day = next_open_trading_date(day, history->calendar_sha256);
      if (next_day && *next_day) {
        auto next_session = resolve_trading_session(*engine, canonical, **next_day);
        if (next_session && !next_session->minute_ends.empty()) {
          // If the next session's first bar is at 21:01:00, a window ending exactly then leaves
          // that bar out and stays history only; one second more takes it in.
          out.history_only = context.to <= next_session->minute_ends.front();
        }
      }
    }
  }

  // 12. The record.
  out.history = std::move(*history);
  // Moved out last, because the cutover step above still reads `through_day`.
  if (adjustment) {
    out.back_adjustment = std::move(adjustment->plan);
    out.adjustment_through_trading_date = std::move(adjustment->through_day);
  }
  return out;
}

JsonValue write_web_history_plan(const WebHistoryPlan& plan) {
  JsonValue v = JsonValue::object();
  v.set("context", write_futures_read_context(plan.context));
  v.set("execution_context", write_futures_read_context(plan.execution_context));
  v.set("history", write_history_plan(plan.history));
  // An absent adjustment is written as null and not left out, so the answer has the same members
  // for raw and adjusted requests.
  v.set("back_adjustment", plan.back_adjustment ? write_back_adjustment_plan(*plan.back_adjustment) : JsonValue());
  v.set("adjustment_through_trading_date",
        plan.adjustment_through_trading_date ? JsonValue(*plan.adjustment_through_trading_date) : JsonValue());
  v.set("source_cutover_trading_day", plan.source_cutover_trading_day);
  v.set("history_only", plan.history_only);
  JsonValue warnings = JsonValue::array();
  for (const std::string& w : plan.catalog_binding_warnings) warnings.push_back(w);
  v.set("catalog_binding_warnings", std::move(warnings));
  return v;
}

Result<JsonValue> handle_web_history_plan_request(const WebHistoryPlanRequest& request) {
  const FuturesReadContext& context = request.context;
  if (request.retain) {
    // Taken before planning; if it fails, nothing is held and nothing has to be released.
    auto held = hold_web_authority(context.request_id, context.plan_revision);
    if (!held) return std::unexpected(std::move(held.error()));
  }
  auto plan = plan_web_history(context);
  if (!plan) {
    // Only a hold asked for by this request is given back. The result of the release is dropped so
    // that the caller sees the planning error.
    if (request.retain) (void)release_web_authority(context.request_id);
    return std::unexpected(std::move(plan.error()));
  }
  return write_web_history_plan(*plan);
}

}  // namespace cme
