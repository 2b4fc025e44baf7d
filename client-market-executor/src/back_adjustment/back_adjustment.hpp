// Applying a back-adjustment plan to the raw bars of a continuous futures
// series: every bar dated before a roll is shifted by the additive close gaps
// of the later rolls, so the series ends on the current contract's raw prices.
// The plan record and its JSON writer are in source_row.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "json_value.hpp"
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

// One bar object per row, in row order (`t`, `open`, `high`, `low`, `close`,
// `volume`, `open_interest`, `trading_date`); non-finite prices as null.
JsonValue write_bar_rows(std::span<const SourceRow> rows);
// write_bar_rows over a list that is released afterwards.
JsonValue write_adjusted_rows(std::vector<SourceRow> rows);

// Operation `back_adjustment`: the adjusted rows of the request, or the code
// of apply_back_adjustment.
Result<JsonValue> handle_back_adjustment_request(BackAdjustmentRequest request);

}  // namespace cme
