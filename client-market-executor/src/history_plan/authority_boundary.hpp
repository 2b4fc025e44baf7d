// The boundary proof of a window that lies wholly before an instrument's source
// start: the instrument's first trading date must be provable under the rules
// and calendar the authority names, so that "no data before the source" is an
// answer rather than a gap. History planning and historical derivation use it.
#pragma once

#include <string_view>

#include "engine_error.hpp"

namespace cme {

// Takes a canonical, the requested resolution, the first trading date
// ("%Y-%m-%d"), the rules and calendar identities and whether the request is
// derived. Succeeds when the date lies inside the calendar's range and, for a
// derived minute resolution, inside the range of the canonical's rule
// assignment and profile. Refuses with
// "authority_boundary_rule_calendar_identity_mismatch",
// "authority_boundary_trading_date_invalid", "derived_calendar_json_invalid",
// "derived_calendar_range_invalid", "authority_boundary_calendar_range_missing",
// the codes of parse_chart_resolution and rules_json_by_sha256 /
// parse_rule_asset, "derived_canonical_invalid",
// "derived_rule_assignment_missing", "derived_rule_profile_unknown",
// "derived_rule_range_invalid" or "authority_boundary_rule_range_missing".
Result<void> check_authority_boundary(std::string_view canonical, std::string_view resolution,
                                      std::string_view first_trading_date, std::string_view rule_sha256,
                                      std::string_view calendar_sha256, bool requires_derivation);

}  // namespace cme
