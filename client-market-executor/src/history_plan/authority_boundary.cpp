#include "history_plan/authority_boundary.hpp"

#include <algorithm>
#include <optional>

#include "derive/derivation_plan_identity.hpp"
#include "derive/derived_resolution.hpp"
#include "derive/rule_assets.hpp"

namespace cme {

Result<void> check_authority_boundary(std::string_view canonical, std::string_view resolution,
                                      std::string_view first_trading_date, std::string_view rule_sha256,
                                      std::string_view calendar_sha256, bool requires_derivation) {
  Result<SharedText> rules_text = rules_json_by_sha256(rule_sha256);
  Result<std::string_view> calendar_text = calendar_json_by_sha256(calendar_sha256);
  if (!rules_text || !calendar_text) return fail("authority_boundary_rule_calendar_identity_mismatch");
  Result<Date> day = parse_iso_trading_date(first_trading_date, "authority_boundary_trading_date_invalid");
  if (!day) return std::unexpected(day.error());

  Result<CalendarAsset> calendar = read_calendar_asset(*calendar_text);
  if (!calendar) return fail("derived_calendar_json_invalid");
  Result<Date> valid_from = parse_iso_trading_date(calendar->valid_from, "derived_calendar_range_invalid");
  if (!valid_from) return std::unexpected(valid_from.error());
  if (*day < *valid_from) return fail("authority_boundary_calendar_range_missing");
  Result<Date> valid_through = parse_iso_trading_date(calendar->valid_through, "derived_calendar_range_invalid");
  if (!valid_through) return std::unexpected(valid_through.error());
  if (*day > *valid_through) return fail("authority_boundary_calendar_range_missing");
  if (!requires_derivation) return {};

  Result<DerivedResolution> parsed = parse_chart_resolution(resolution);
  if (!parsed) return std::unexpected(parsed.error());
  // Looked up again: the text is the store's, and the store may have changed.
  Result<SharedText> again = rules_json_by_sha256(rule_sha256);
  if (!again) return std::unexpected(again.error());
  Result<RuleAsset> rules = parse_rule_asset(**again);
  if (!rules) return std::unexpected(rules.error());

  std::optional<std::string> key = canonical_rule_key(canonical);
  if (!key) return fail("derived_canonical_invalid");
  const std::vector<RuleAssignment> listed = assignments_for_instrument(rules->assignments, *key);
  if (listed.size() != 1) return fail("derived_rule_assignment_missing");
  const RuleAssignment& assignment = listed.front();
  auto profile = std::find_if(rules->profiles.begin(), rules->profiles.end(),
                              [&](const RuleProfile& p) { return p.id == assignment.profile; });
  if (profile == rules->profiles.end()) return fail("derived_rule_profile_unknown");

  constexpr std::string_view kRange = "derived_rule_range_invalid";
  Result<Date> profile_from = parse_iso_trading_date(profile->effective_from, kRange);
  if (!profile_from) return std::unexpected(profile_from.error());
  Result<Date> assignment_from = parse_iso_trading_date(assignment.effective_from, kRange);
  if (!assignment_from) return std::unexpected(assignment_from.error());
  std::optional<Date> end;
  for (const std::optional<std::string>& through : {profile->effective_through, assignment.effective_through}) {
    if (!through) continue;
    Result<Date> d = parse_iso_trading_date(*through, kRange);
    if (!d) return std::unexpected(d.error());
    end = end ? std::min(*end, *d) : *d;
  }
  // Day, week and month bars come from daily rows, which no minute rule limits.
  if (parsed->base_resolution == "1D") return {};
  if (*day < std::max(*profile_from, *assignment_from) || (end && *day > *end)) {
    return fail("authority_boundary_rule_range_missing");
  }
  return {};
}

}  // namespace cme
