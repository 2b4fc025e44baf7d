// Chart data of a web history plan: the history window over the objects the
// plan named, and the live day of the caller's source session projected onto
// the same chart. Both plan again from the request context, so they answer
// for exactly the plan the caller was given, and read the installed web
// authority named by the context's `plan_revision`. Nothing is stored.
#pragma once

#include <string_view>
#include <vector>

#include "decoded_history_object.hpp"
#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "futures_source_records.hpp"
#include "json_value.hpp"

namespace cme {

// The answer of execute_history_rows over the checked objects cut at the
// adjustment through date, with `ov_request_context`, the window members of
// `ov_futures_history` (and "adjustment_unconfirmed" when rows were cut) and
// `ov_futures_calendar_basis` (derived daily resolutions of a "1d" base, else
// null). Codes of the plan, the store, the object check, the through-date
// cut, the period rule and the execution; "web_history_instrument_unknown".
Result<JsonValue> serve_web_history_objects(const FuturesReadContext& context,
                                            std::vector<DecodedHistoryObject> objects);

// The `web_source_projection` answer: the live day of `owner`'s source session
// in the plan's base period (delivery "source_projection_v2"), or the pending
// object when that day lies after the adjustment through date. Codes of the
// plan, the session lookup, the store, "web_source_context_mismatch",
// "web_source_compatibility_missing" and those of the day readers.
Result<JsonValue> project_web_source(std::string_view owner, const FuturesReadContext& context,
                                     FuturesCalendarBasis calendar_basis);

}  // namespace cme
