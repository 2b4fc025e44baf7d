// Window rows: reading a history answer's parallel bar arrays into wire bar
// rows, writing selected rows back as a window answer's arrays, and the
// calendar basis of the period that is still forming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "futures_source_records.hpp"
#include "json_value.hpp"
#include "realtime_wire_bar.hpp"
#include "source_row.hpp"

namespace cme {

// The rows of a history answer: none for `s` "no_data", else every index of
// its `t` array. Refuses "futures_window_history_invalid" or
// "futures_window_day_invalid" at the first bad row.
Result<std::vector<RealtimeWireBar>> read_history_answer_rows(const JsonValue& answer);
// Row `i` of a history answer (see read_history_answer_rows).
Result<RealtimeWireBar> read_compact_window_rows(const JsonValue& answer, std::size_t i);

// Sets `t`, `o`, `h`, `l`, `c`, `v`, `oi`, `td` of `answer` from the rows;
// non-finite numbers and absent members as null. Refuses a trading date that
// is not a "%Y-%m-%d" day with "futures_window_day_invalid".
Result<void> write_window_arrays(JsonValue& answer, std::span<const RealtimeWireBar> rows);

// Removes, in place, the rows dated after `adjustment_date` ("%Y-%m-%d");
// answers whether any was removed. No date removes nothing. Refuses
// "web_history_through_invalid".
Result<bool> parse_history_through_date(std::vector<SourceRow>& rows, const std::optional<std::string>& adjustment_date);

// The verified no-trade dates d with first row date <= d <= last_day that
// no row carries, ascending; none without rows.
std::vector<std::int32_t> no_trade_dates_in_span(std::span<const std::int32_t> verified, std::span<const SourceRow> rows,
                                                 std::int32_t last_day);

// The rows and no-trade days from the start of the period of the last row;
// an empty basis without rows. Codes of derived_period_start_date pass through.
Result<FuturesCalendarBasis> select_current_period_tail(std::string_view resolution, std::span<const SourceRow> rows,
                                                        std::span<const std::int32_t> no_trade_days);

// null, or {forming_trading_day, no_trade_dates, rows}.
JsonValue write_futures_calendar_basis(const std::optional<FuturesCalendarBasis>& basis);

}  // namespace cme
