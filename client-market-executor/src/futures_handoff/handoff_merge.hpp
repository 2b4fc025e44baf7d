// The futures handoff merge: the futures history answer built from the
// installed signed authority (`eo`), the recorded handoff days and, for
// intraday charts, the live snapshot of the current trading day, proven to
// belong to one instrument, authority, rule set, calendar and window request
// and joined into one composite series with its generation record. Nothing
// outlives the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authority_index_records.hpp"
#include "engine_error.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "futures_handoff/composite_series.hpp"
#include "futures_handoff/handoff_day.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// `history` and `live_snapshot` point into the caller's parsed document.
struct HandoffMergeInputs {
  const ResolvedAuthorityIndex* authority = nullptr;
  std::string canonical;
  std::string resolution;
  JsonRef history;
  std::vector<HandoffDayInput> days;
  LiveIdentity live_identity;
  std::optional<JsonRef> live_snapshot;
};

// The composite answer (written by write_futures_composite; it points into
// the document of `history`), or "futures_handoff:<check error>",
// "futures_handoff_history_identity_missing",
// "futures_handoff_history_identity:IdentityInvalid",
// "futures_handoff_history_identity:SourceCompatibilityMissing",
// "futures_handoff_base_daily_missing", "futures_handoff_base_daily_invalid",
// "futures_handoff_trading_date_invalid", "futures_handoff_row_contract_invalid",
// "futures_handoff_row_invalid", "futures_handoff_rows_missing",
// "futures_handoff_instrument_boundary_invalid",
// "futures_live_forming_period_forbidden", "futures_live_snapshot_missing",
// and the codes of the live snapshot validation, the handoff base days and
// the composite series unchanged.
Result<FuturesCompositeAnswer> merge_futures_handoff(const HandoffMergeInputs& inputs);

// The member's text, or none when it is missing or not a text.
std::optional<std::string> text_member(const JsonValue& object, std::string_view name);

}  // namespace cme
