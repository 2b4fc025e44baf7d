// The live rows check of the futures handoff: every live bar of the current
// trading day must belong to the instrument, the trading day and a session
// segment of that day under the rules and calendar the caller names; the
// answer is the SHA-256 of the rows' canonical text, which the composite
// generation records. Live bars are decoded from parsed JSON values with
// `read_realtime_wire_bar` (realtime_wire_bar.hpp). Also the reader of one
// number of a columnar calendar history value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "json_reader.hpp"
#include "realtime_wire_bar.hpp"

namespace cme {

// The live rows digest, or "futures_live_rule_identity_mismatch",
// "futures_live_rule_asset_invalid", "futures_live_calendar_asset_invalid",
// "futures_live_trading_day_invalid", "futures_live_canonical_invalid",
// "futures_live_rule_assignment_invalid", "futures_live_rule_profile_invalid",
// "futures_live_row_identity_invalid", "futures_live_timestamp_invalid",
// "futures_live_row_outside_trading_day", and the codes of
// previous_open_trading_day and validate_realtime_bar. A segment admits a bar
// by its `wall_day`: "trading_day" dates it on the day, "previous_trading_day"
// on the previous open day (plus one past midnight of a crossing segment).
Result<std::string> validate_futures_live_rows(std::string_view canonical, std::string_view trading_day,
                                               std::string_view rule_sha256, std::string_view calendar_sha256,
                                               const std::vector<RealtimeWireBar>& rows);

// The canonical text of live rows: objects with close, high, low, open,
// open_interest, symbol, t, trading_date, volume (absent members null).
std::string write_live_rows_text(const std::vector<RealtimeWireBar>& rows);

// The element `index` of the array member `column` of an object, when it is
// a number; else "calendar_history_invalid".
Result<double> read_calendar_history_cell(JsonRef value, std::size_t index, std::string_view column);

}  // namespace cme
