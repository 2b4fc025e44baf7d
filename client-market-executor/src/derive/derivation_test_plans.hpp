// Plan fixtures shared by the derivation tests: a well-formed plan of the
// embedded rules for future:XSGE:RB2510 (night session to 23:00).
#pragma once

#include <string>

#include "derive/client_derivation_plan.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/rule_assets.hpp"

namespace cme::testing {

inline const std::string kManifest(64, 'a');

// A plan for `resolution` ("15", "3D", "1W") that passes every check: base
// identity, source boundary digests, request inside the coverage.
inline ClientDerivationPlan sample_plan(const std::string& resolution = "15",
                                        const std::string& canonical = "future:XSGE:RB2510") {
  ClientDerivationPlan p;
  DerivedResolution r = *parse_chart_resolution(resolution);
  p.mode = std::string(kPlanMode);
  p.adapter_id = std::string(kPlanAdapter);
  p.canonical_id = canonical;
  p.resolution = resolution;
  p.base_resolution = r.base_resolution;
  p.kind = r.kind;
  p.profile_id = "cn-futures-product-night-2300-v1";
  p.multiplier = r.multiplier;
  p.rule_version = "2026-11-27.1";
  p.rule_sha256 = embedded_rules_identity_current();
  p.rule_effective_from = "2025-09-17";
  p.calendar_version = "cn-futures-2021-v1";
  p.calendar_valid_from = "2021-01-01";
  p.calendar_valid_through = "2026-12-31";
  p.price_mode = "raw_unadjusted";
  p.time_label = "bar_end";
  p.request = {1'760'000'000, 1'770'000'000, 10};
  p.base_data_coverage.through_trading_date = "2025-12-31";
  p.base_data_coverage.from = 1'750'000'000;
  p.base_data_coverage.expected_first_trading_date = 20250917;
  p.base_data_coverage.expected_last_trading_date = 20251231;
  BaseIdentity& id = p.base_identity;
  id.generation = "g1";
  id.manifest_sha256 = kManifest;
  id.columns = base_columns();
  BaseIdentityTexts texts = base_identity_texts(p.kind, p.base_resolution, false);
  id.row_semantics = texts.row_semantics;
  id.source_contract = texts.source_contract;
  id.coverage_policy = texts.coverage_policy;
  id.compatibility_proof_sha256 = compatibility_proof_sha256(
      id.row_semantics, id.source_contract, id.coverage_policy, 20250917, 20251231, id.generation, kManifest, id.columns);
  SourceBoundary& b = p.source_boundary;
  b.start_reason = "source_start";
  b.start_verified = true;
  b.start_trading_date = "20250917";
  b.terminal_reason = "open";
  b.terminal_trading_date = "20251231";
  b.start_coverage_sha256 = source_boundary_coverage_sha256("source_start", b.start_trading_date, p);
  b.terminal_coverage_sha256 = source_boundary_coverage_sha256("open", b.terminal_trading_date, p);
  return p;
}

}  // namespace cme::testing
