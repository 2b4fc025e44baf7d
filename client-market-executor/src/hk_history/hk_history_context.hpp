// The source context of an HK index futures history read, and the
// `hk_server_history_plan` operation.
//
// HK history is read only in the native resolutions "1", "5", "15" and "1D";
// every other chart resolution is built from one of them. The source context
// names that base resolution and widens `from`, `to` and `countback` so that
// the base bars cover every bar of the chart window.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "json_value.hpp"

namespace cme {

inline constexpr std::uint64_t kHkCountbackLimit = 50000;
inline constexpr std::string_view kHkProfileAnswer = "hk-index-futures-v1";

// True for "1", "5", "15" and "1D".
bool is_hk_native_resolution(std::string_view resolution);

// Checks an HK chart context (canonical HSI0/MHI0, "raw_unadjusted",
// "orv_countback_lower_bound_v2", to >= from, countback 1..50,000; else
// "hk_history_context_invalid") and answers its source context: unchanged for
// a native resolution; else base resolution, countback min(50,000, F x
// (countback + 1)), from moved back a day (minutes) or to its period's first
// day, and to moved out to the end of the bar straddling it (minutes) or past
// its period's last day. Codes of parse_chart_resolution and
// derived_period_bounds pass through; "hk_history_time_invalid",
// "hk_history_rules_invalid", "hk_history_bounds_invalid".
Result<FuturesReadContext> validate_hk_history_context(const FuturesReadContext& context);

// `hk_server_history_plan`: {context, profile "hk-index-futures-v1",
// source_context}; codes of validate_hk_history_context.
Result<JsonValue> plan_hk_server_history(const FuturesReadContext& context);

}  // namespace cme
