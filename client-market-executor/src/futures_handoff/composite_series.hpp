// The composite series: the authority history (`eo`), the rows derived from
// the handoff days and the live rows joined into one series by bar time, the
// requested window selected under the countback-lower-bound contract, and the
// answer written: the history document with its bar arrays replaced, the
// composite generation record attached and a content hash of the whole
// answer (streamed over its canonical text).
#pragma once

#include <cstdint>
#include <optional>

#include "engine_error.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "json_value.hpp"

namespace cme {

struct WindowRequest {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t countback = 0;
  bool window_source_exhausted = false;
};

// Codes "futures_<segment>_history_shape_invalid",
// "futures_<segment>_history_order_invalid" (segments eo, handoff, live),
// "futures_composite_segment_overlap", "futures_history_countback_invalid",
// "futures_composite_history_window:<error>", "futures_composite_encode",
// "futures_composite_result_encode".
Result<JsonValue> build_futures_composite(JsonValue eo, const std::optional<JsonValue>& handoff,
                                          const std::optional<JsonValue>& live, const WindowRequest& window,
                                          const OwnedCompositeGeneration& generation);

}  // namespace cme
