// The `futures_window` operation: one ascending bar window of a mainland
// futures instrument joined from the signed history objects of its web
// history plan and the live source days after them, as of an observed
// instant, with a composition record ("futures-window-composition-v2")
// telling how the window was put together.
//
// Day by day the window decides which days come from history, which from
// the live sources, which are verified no-trade days, where the data stops
// being complete and whether the tail is still pending; then it selects the
// requested window under the countback contract. Nothing is kept between
// calls; the installed web authority is read through the store.
#pragma once

#include <string_view>
#include <vector>

#include "decoded_history_object.hpp"
#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "futures_source_records.hpp"
#include "json_value.hpp"

namespace cme {

inline constexpr std::string_view kFuturesWindowCompositionSchema = "futures-window-composition-v2";

// The window answer {s, t, o, h, l, c, v, oi, td, ov_request_context,
// ov_futures_history, ov_futures_calendar_basis, ov_futures_composition}.
// `observed_as_of_ns` is checked first (0 refused). Failures of one day read
// "<code>:YYYY-MM-DD"; the selector's read "futures_window_selection:<name>".
// Codes of the plan, the store, the object check and the day readers pass
// through; see the module's failure list for its own.
Result<JsonValue> compose_futures_window(const FuturesReadContext& context, std::vector<DecodedHistoryObject> objects,
                                         std::vector<FuturesSourceSnapshot> sources,
                                         std::string_view observed_as_of_ns);

}  // namespace cme
