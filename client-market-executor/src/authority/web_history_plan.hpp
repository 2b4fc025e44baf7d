// The history plan of a web chart: for a read context against an installed
// web authority, which history objects the chart needs, whether and how the
// series is back-adjusted, the trading day from which the live source takes
// over, and whether history alone serves the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "futures_requests.hpp"
#include "history_plan_record.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

struct WebHistoryPlan {
  FuturesReadContext context;            // as received
  FuturesReadContext execution_context;  // the index's manifest as revision, raw prices
  HistoryPlan history;
  std::optional<BackAdjustmentPlan> back_adjustment;          // back-adjusted requests only
  std::optional<std::string> adjustment_through_trading_date;  // "%Y-%m-%d"
  std::string source_cutover_trading_day;                      // "%Y-%m-%d"
  bool history_only = false;
  std::vector<std::string> catalog_binding_warnings;  // of the installed root planned against
};

// Plans `context` against the installed root named by its `plan_revision`.
// Codes: "web_authority_store_unavailable", "web_authority_not_installed",
// "web_history_window_invalid", "web_history_instrument_unknown", the
// back-adjustment checks ("web_history_adjustment_*", "web_history_through_invalid",
// "web_history_back_adjustment_unavailable", "back_adjustment_authority_invalid"),
// "web_history_plan:<HistoryPlanError>", "web_history_rules_invalid",
// "web_history_object_time_invalid", "web_history_object_day_unresolved".
Result<WebHistoryPlan> plan_web_history(const FuturesReadContext& context);

// The answer object of a plan: `adjustment_through_trading_date`,
// `back_adjustment`, `catalog_binding_warnings` (an array, empty when the
// root bound every catalog entry), `context`, `execution_context`, `history`,
// `history_only`, `source_cutover_trading_day`.
JsonValue write_web_history_plan(const WebHistoryPlan& plan);

// Where history must start for an adjusted series: none when `coverage_day` is
// on or before `first_day`; for "1d" 00:00 of the coverage day at UTC+8; else
// the first bar time of the canonical's session that day under the default
// rules. Codes: "web_history_adjustment_coverage_invalid",
// "web_history_rules_invalid", "web_history_adjustment_boundary_unavailable".
Result<std::optional<std::int64_t>> web_history_adjustment_boundary(std::string_view canonical,
                                                                    std::string_view base_period,
                                                                    std::string_view first_day,
                                                                    std::string_view coverage_day);

// Operation `web_history_plan`. With `retain` the root is held for the
// context's `request_id` before planning and released again when planning
// fails; on success the hold stays until the caller releases it
// (`web_authority_release`).
Result<JsonValue> handle_web_history_plan_request(const WebHistoryPlanRequest& request);

}  // namespace cme
