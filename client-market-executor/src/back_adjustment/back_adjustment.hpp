// Applying a back-adjustment plan to the raw bars of a continuous futures
// series: every bar dated before a roll is shifted by the additive close gaps
// of the later rolls, so the series ends on the current contract's raw prices.
// The plan record and its JSON writer are in source_row.hpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "source_row.hpp"

namespace cme {

// True for an integer 19000101..29991231 that names a real calendar day.
bool valid_trading_date(std::int32_t value);

// Takes a plan, the identity the caller expects and the rows (consumed);
// returns the adjusted rows, rows before coverage dropped, order kept.
// Refuses "back_adjustment_plan_invalid", "back_adjustment_offsets_invalid",
// "back_adjustment_row_date_invalid", "back_adjustment_value_invalid".
Result<std::vector<SourceRow>> apply_back_adjustment(const BackAdjustmentPlan& plan,
                                                     std::string_view expected_authority_sha256,
                                                     std::vector<SourceRow> rows);

}  // namespace cme
