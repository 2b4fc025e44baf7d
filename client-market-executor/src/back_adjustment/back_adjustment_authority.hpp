// The back-adjustment authority of a continuous futures instrument: the
// signed list of its contract rolls with the closes each gap was measured on.
// Reading checks the document and turns it into a plan of suffix-sum offsets,
// so a bar's offset is the total gap of every roll effective after its date.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine_error.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

inline constexpr std::string_view kBackAdjustmentSchema = "futures-back-adjustment-v2";

// The authority document from the parsed text; a roll event object that
// repeats a member is kept as null, which the reader below refuses.
JsonValue read_back_adjustment_document(JsonRef v);

// Takes the parsed authority document, the requested continuous canonical and
// the through date the caller expects; returns the plan. Any fault of the
// document is "back_adjustment_authority_invalid"; a plan that fails its own
// application check answers that check's code.
Result<BackAdjustmentPlan> read_back_adjustment_authority(const JsonValue& document, std::string_view canonical,
                                                          std::int32_t through_trading_date);

}  // namespace cme
