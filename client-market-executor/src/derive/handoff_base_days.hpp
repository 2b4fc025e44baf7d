// Bars of the handoff days between the end of the signed history and the live
// day. Handoff source rows (several per trading day) are folded into one daily
// row per day, joined with the complete daily rows, and either answered as a
// columnar "1D" list or derived further; minute resolutions are derived from
// the untouched rows with base "1".
#pragma once

#include "derive/historical_derivation.hpp"

namespace cme {

// Takes the input (consumed: `rows` the handoff rows, `precompleted_daily_rows`
// the complete daily rows); returns the "1D" columns, {"s":"no_data"}, or the
// derived history answer. Codes: see the .cpp.
Result<JsonValue> derive_handoff_base_days(DerivationInput input);

}  // namespace cme
