// Derives the bars of a chart resolution ("15", "3D", "2W", "6M") from the
// verified base history of one CN futures series: checks the input against
// the signed authority and the rules and calendar it names, builds a client
// derivation plan, runs it (base identity check, then the derivation window)
// and, for minute resolutions, registers the plan for realtime continuation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "derive/client_derivation_plan.hpp"
#include "engine_error.hpp"
#include "source_row.hpp"

namespace cme {

struct DerivationInput {
  std::string canonical;
  std::string resolution;
  std::vector<SourceRow> rows;
  std::vector<SourceRow> precompleted_daily_rows;  // must be empty here
  std::string generation;
  std::string manifest_sha256;
  std::string through_trading_date;  // "%Y-%m-%d"
  std::string rule_sha256;
  std::string calendar_sha256;
  std::optional<std::string> instrument_terminal_reason;
  std::int64_t request_from = 0;
  std::int64_t request_to = 0;
  std::int64_t request_countback = 0;
  std::int32_t instrument_first_trading_date = 0;
  std::int32_t instrument_terminal_trading_date = 0;
  std::int32_t selected_first_trading_date = 0;
  std::int32_t selected_last_trading_date = 0;
  bool instrument_delisted = false;
};

// Takes the input (consumed), an optional minute base ("1", "5", "15"), an
// optional back-adjustment plan and optional verified no-trade dates; returns
// the derived history answer or the first failing code.
Result<JsonValue> derive_history_checked(DerivationInput input, std::optional<std::string> base_resolution = {},
                                         std::optional<BackAdjustmentPlan> back_adjustment = {},
                                         std::optional<std::vector<std::int32_t>> verified_no_trade_dates = {});

}  // namespace cme
