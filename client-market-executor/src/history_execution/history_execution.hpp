// Execution of a history plan: checks that plan, read context and rows belong
// together, prepares the rows (order, authority date bounds, sparse-minute
// filling, back adjustment), derives the chart resolution when the plan asks
// for it and cuts the window under the countback lower-bound contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "derive/historical_derivation.hpp"
#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "history_plan_record.hpp"
#include "history_requests.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

inline constexpr std::string_view kClientEngineAbi = "client-market-executor-v1";

// A plan date "%Y-%m-%d" as YYYYMMDD, or "history_date_invalid".
Result<std::int32_t> parse_history_date(std::string_view text);

// The 18-member identity of the request that produced a history answer
// (`next_open_trading_date` null when that day lies past the calendar); fails
// only with the code of next_open_trading_date.
Result<JsonValue> write_history_request_identity(const HistoryPlan& plan, const FuturesReadContext& context);

// Day-based derivation with verified no-trade dates. Refuses a plain minute
// resolution with "native_daily_resolution_invalid"; otherwise the answer or
// code of derive_history_checked without a minute base.
Result<JsonValue> derive_native_daily_window(DerivationInput input, std::optional<BackAdjustmentPlan> adjustment,
                                             std::vector<std::int32_t> no_trade_dates);

// Executes `plan` over `rows` (consumed) for `context`, with an optional
// back-adjustment plan and verified no-trade dates. Answers the bar arrays,
// `ov_futures_history` and `ov_request_context`, or the first failing code
// ("history_context_mismatch", "history_rules_invalid", ...).
Result<JsonValue> execute_history_rows(const HistoryPlan& plan, const FuturesReadContext& context,
                                       std::vector<SourceRow> rows,
                                       const std::optional<BackAdjustmentPlan>& adjustment = std::nullopt,
                                       const std::optional<std::vector<std::int32_t>>& no_trade_dates = std::nullopt);

// Validates the decoded objects against the plan's objects, then executes
// the plan over their rows. Codes of validate_history_objects pass through.
Result<JsonValue> execute_history_objects(const HistoryPlan& plan, const FuturesReadContext& context,
                                          std::vector<DecodedHistoryObject> objects);

// Operations `history_rows` and `history_objects` over their read requests.
Result<JsonValue> handle_history_rows_request(HistoryRowsRequest request);
Result<JsonValue> handle_history_objects_request(HistoryObjectsRequest request);

}  // namespace cme
