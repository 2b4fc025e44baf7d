// Checks and identity digests that tie a client derivation plan to what the
// caller holds: the base identity, the source boundary and verified no-trade
// coverage digests, the selected coverage of the rows, the rules edition and
// profile, the embedded calendar and the terminal no-trade tail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/client_derivation_plan.hpp"
#include "derive/rule_assets.hpp"
#include "source_row.hpp"

namespace cme {

// Takes a plan and the caller's generation, manifest, through date and
// columns; refuses "derived_base_identity_mismatch" unless they all match.
Result<void> check_derived_base_identity(const ClientDerivationPlan& plan, std::string_view generation,
                                         std::string_view manifest_sha256, std::string_view through_trading_date,
                                         std::span<const std::string> columns);

// Digest of reason|date|canonical|generation|manifest.
std::string source_boundary_coverage_sha256(std::string_view reason, std::string_view trading_date,
                                            const ClientDerivationPlan& plan);
// Digest of the plan's verified no-trade dates (tagged, list order kept).
std::string verified_no_trade_coverage_sha256(const ClientDerivationPlan& plan);
// Digest of the plan's terminal no-trade tail (tagged).
std::string terminal_no_trade_tail_sha256(const ClientDerivationPlan& plan, const TerminalNoTradeTail& tail);

// The rows' smallest and largest trading dates (0, 0 without rows) must be F
// and L with 0 <= F <= L; else "derived_base_selected_coverage_mismatch".
Result<void> check_selected_coverage(std::span<const SourceRow> rows, std::int32_t first, std::int32_t last);

// The plan's profile and assignment in the rules. Codes
// "derived_rule_identity_mismatch", "derived_rule_profile_unknown",
// "derived_rule_range_mismatch", "derived_canonical_invalid",
// "derived_rule_assignment_missing".
Result<std::pair<RuleProfile, RuleAssignment>> check_plan_rule_identity(const ClientDerivationPlan& plan,
                                                                        const RuleAsset& rules);

// The product's rule key ("XSGE:RB") of a "future:MIC:CODE" canonical; none
// when it does not have exactly three pieces beginning with "future".
std::optional<std::string> canonical_rule_key(std::string_view canonical);

// The one rule profile assigned to a "future:MIC:CODE" canonical in `rules`.
// Codes "derived_canonical_invalid", "derived_rule_assignment_missing" (no or
// several assignments), "derived_rule_profile_unknown".
Result<const RuleProfile*> instrument_rule_profile(const RuleAsset& rules, std::string_view canonical);

// The embedded calendar text the plan names; "derived_calendar_identity_mismatch".
Result<std::string_view> select_embedded_calendar(const ClientDerivationPlan& plan);

// The plan's verified no-trade tail date after the terminal date, or none
// without a tail. Codes "derived_terminal_no_trade_tail_invalid",
// "derived_trading_date_invalid".
Result<std::optional<Date>> check_terminal_no_trade_tail(const ClientDerivationPlan& plan,
                                                         const CalendarAsset& calendar, Date terminal);

}  // namespace cme
