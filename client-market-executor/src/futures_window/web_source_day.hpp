// The live trading day of a web chart at a day-based resolution: which bar the
// projected bar replaces, the derived bars of the forming period, the updated
// calendar basis, and whether the view waits for an earlier forming day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authority/web_history_plan.hpp"
#include "engine_error.hpp"
#include "futures_source_records.hpp"
#include "manifest_records.hpp"
#include "realtime_wire_bar.hpp"
#include "source_session_state.hpp"

namespace cme {

struct WebSourceDayView {
  std::optional<std::int64_t> replace_bar_end;
  std::vector<RealtimeWireBar> rows;
  FuturesCalendarBasis calendar_basis;
  std::optional<std::string> calendar_pending_day;  // "%Y-%m-%d"
};

// The next raw-price "web-exhq-..." edge at or after `position` matching the
// contracts, rules, calendar and engine ABI; `position` moves past it (to the
// end when none matches).
const SourceCompatibility* find_web_source_compatibility_edge(std::span<const SourceCompatibility> edges,
                                                              std::size_t& position, std::string_view engine_abi,
                                                              std::string_view eo_source_contract,
                                                              std::string_view live_source_contract,
                                                              std::string_view rule_sha256,
                                                              std::string_view calendar_sha256);

// Gives every window row with a trading date the open interest of the latest
// entry (day, open interest) of its period ("1D": the day itself). Codes of
// derived_period_start_date and "futures_window_day_invalid" pass out.
Result<void> fill_period_open_interest(std::vector<RealtimeWireBar>& rows, std::string_view resolution,
                                       std::span<const std::pair<std::int32_t, std::optional<double>>> open_interest);

// The view of the live day of `state` over the chart's basis (consumed).
// Codes: "futures_window_day_invalid", "futures_source_native_daily_required",
// "futures_window_history_invalid", and those of the period rule, back
// adjustment and derivation.
Result<WebSourceDayView> build_web_source_day_view(const WebHistoryPlan& plan, FuturesCalendarBasis basis,
                                                   const SourceSessionState& state);

}  // namespace cme
