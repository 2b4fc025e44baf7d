#include "derive/historical_derivation.hpp"

#include <algorithm>
#include <charconv>

#include "back_adjustment/back_adjustment.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/derivation_window.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"

namespace cme {
namespace {

bool minute_base_divides(std::string_view base, std::uint16_t multiplier) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), value);
  if (ec != std::errc() || end != base.data() + base.size() || value == 0 || value > 65535) return false;
  return multiplier % value == 0;
}

}  // namespace

Result<JsonValue> derive_history_checked(DerivationInput in, std::optional<std::string> base_resolution,
                                         std::optional<BackAdjustmentPlan> back_adjustment,
                                         std::optional<std::vector<std::int32_t>> verified_no_trade_dates) {
  if (!in.precompleted_daily_rows.empty()) return fail("authority_unexpected_precompleted_daily_rows");
  if (in.instrument_delisted != in.instrument_terminal_reason.has_value()) {
    return fail("authority_delisted_terminal_proof_required");
  }
  Result<std::string_view> calendar_text = calendar_json_by_sha256(in.calendar_sha256);
  if (!calendar_text) return std::unexpected(calendar_text.error());
  if (!rules_json_by_sha256(in.rule_sha256)) return fail("authority_rule_calendar_identity_mismatch");
  Result<DerivedResolution> r = parse_chart_resolution(in.resolution);
  if (!r) return std::unexpected(r.error());

  std::string base = r->base_resolution;
  if (base_resolution) {
    if (r->kind != "minute") return fail("derived_edge_not_allowed");
    base = *base_resolution;
  }
  if (base != "1" && base != "5" && base != "15" && base != "1D") return fail("derived_edge_not_allowed");
  if (r->kind == "minute" && !minute_base_divides(base, r->multiplier)) return fail("derived_edge_not_allowed");

  Result<SharedText> rules_text = rules_json_by_sha256(in.rule_sha256);
  if (!rules_text) return std::unexpected(rules_text.error());
  Result<RuleAsset> rules = parse_rule_asset(**rules_text);
  if (!rules) return fail("derived_rule_json_invalid");
  Result<CalendarAsset> calendar = read_calendar_asset(*calendar_text);
  if (!calendar) return fail("derived_calendar_json_invalid");
  Result<const RuleProfile*> found = instrument_rule_profile(*rules, in.canonical);
  if (!found) return std::unexpected(found.error());
  const RuleProfile* profile = *found;

  const std::int32_t P = in.instrument_first_trading_date, Q = in.instrument_terminal_trading_date;
  const std::int32_t F = in.selected_first_trading_date, L = in.selected_last_trading_date;
  if (!(F > 0 && P > 0 && P <= F && F <= L && L <= Q)) return fail("derived_base_contract_coverage_invalid");
  if (Result<void> ok = check_selected_coverage(in.rows, F, L); !ok) return std::unexpected(ok.error());

  ClientDerivationPlan plan;
  plan.mode = std::string(kPlanMode);
  plan.adapter_id = std::string(kPlanAdapter);
  plan.canonical_id = in.canonical;
  plan.resolution = in.resolution;
  plan.base_resolution = base;
  plan.kind = r->kind;
  plan.profile_id = profile->id;
  plan.multiplier = r->multiplier;
  plan.rule_version = rules->version;
  plan.rule_sha256 = in.rule_sha256;
  plan.rule_effective_from = profile->effective_from;
  plan.rule_effective_through = profile->effective_through;
  plan.calendar_version = calendar->version;
  plan.calendar_valid_from = calendar->valid_from;
  plan.calendar_valid_through = calendar->valid_through;
  plan.price_mode = "raw_unadjusted";
  plan.time_label = "bar_end";
  plan.request = {in.request_from, in.request_to, in.request_countback};
  BaseDataCoverage& coverage = plan.base_data_coverage;
  coverage.through_trading_date = in.through_trading_date;
  coverage.from = std::min_element(in.rows.begin(), in.rows.end(), [](const SourceRow& a, const SourceRow& b) {
                    return a.t < b.t;
                  })->t;
  coverage.expected_first_trading_date = F;
  coverage.expected_last_trading_date = L;
  BaseIdentity& id = plan.base_identity;
  id.generation = in.generation;
  id.manifest_sha256 = in.manifest_sha256;
  id.columns = base_columns();
  const BaseIdentityTexts texts = base_identity_texts(r->kind, base, verified_no_trade_dates.has_value());
  id.row_semantics = texts.row_semantics;
  id.source_contract = texts.source_contract;
  id.coverage_policy = texts.coverage_policy;
  id.compatibility_proof_sha256 = compatibility_proof_sha256(id.row_semantics, id.source_contract, id.coverage_policy,
                                                             F, L, in.generation, in.manifest_sha256, id.columns);
  SourceBoundary& sb = plan.source_boundary;
  sb.start_reason = "source_start";
  sb.start_verified = true;
  sb.start_trading_date = std::to_string(P);
  sb.terminal_reason = in.instrument_terminal_reason.value_or("open");
  sb.terminal_trading_date = std::to_string(Q);

  if (back_adjustment) {
    Result<std::vector<SourceRow>> checked =
        apply_back_adjustment(*back_adjustment, back_adjustment->authority_sha256, {});
    if (!checked) return std::unexpected(checked.error());
    plan.price_mode = "back_adjusted";
    JsonValue binding = JsonValue::object();
    binding.set("canonical_id", in.canonical);
    binding.set("history_price_mode", "back_adjusted");
    binding.set("back_adjustment", write_back_adjustment_plan(*back_adjustment));
    binding.set("back_adjustment_execution", "shared_signed_authority_v1");
    plan.base_plan = std::move(binding);
  }
  if (verified_no_trade_dates) {
    coverage.verified_no_trade_dates = *verified_no_trade_dates;
    coverage.no_trade_coverage_sha256 = verified_no_trade_coverage_sha256(plan);
  }
  sb.start_coverage_sha256 = source_boundary_coverage_sha256("source_start", sb.start_trading_date, plan);
  sb.terminal_coverage_sha256 = source_boundary_coverage_sha256(sb.terminal_reason, sb.terminal_trading_date, plan);

  if (Result<void> ok = check_derived_base_identity(plan, in.generation, in.manifest_sha256, in.through_trading_date,
                                                    base_columns());
      !ok) {
    return std::unexpected(ok.error());
  }
  Result<JsonValue> answer = derive_history_window(
      plan, DerivationWindowInput{in.canonical, in.resolution, in.request_from, in.request_to, in.request_countback,
                                  std::move(in.rows), P, Q, in.instrument_delisted, in.generation,
                                  in.through_trading_date});
  if (!answer || r->kind != "minute") return answer;
  Result<std::string> ref = register_realtime_derivation_plan(plan, in.canonical, in.resolution);
  if (!ref) return std::unexpected(ref.error());
  if (!answer->is_object()) return fail("derived_history_identity_missing");
  auto it = answer->as_object().find("ov_futures_history");
  if (it == answer->as_object().end() || !it->second.is_object()) return fail("derived_history_identity_missing");
  it->second.set("realtime_derivation_ref", *ref);
  it->second.set("realtime_base_resolution", base);
  it->second.set("realtime_engine_abi", "client-market-executor-v1");
  it->second.set("realtime_profile_id", profile->id);
  return answer;
}

}  // namespace cme
