// The composite series: the authority history (`eo`), the rows derived from
// the handoff days and the live rows joined into one series by bar time, the
// requested window selected under the countback-lower-bound contract, and the
// answer: the history document with its bar arrays replaced, the composite
// generation record attached and a content hash of the whole answer.
//
// The history document is read where it was parsed and the answer keeps the
// selected bars as references to their segments' values; it is written once
// by `write_futures_composite`, and its hash streams the same writer's
// canonical text into SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "json_reader.hpp"
#include "json_text_out.hpp"
#include "json_value.hpp"

namespace cme {

struct WindowRequest {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t countback = 0;
  bool window_source_exhausted = false;
};

// One bar value: a value of the parsed history, a value of a built segment,
// or null (an `oi` the segment lacks).
struct CompositeValue {
  JsonRef ref;
  const JsonValue* value = nullptr;
  bool is_ref = false;
};

// The answer. `eo` points into the caller's parsed document, which must
// outlive it; the built segments are owned here.
struct FuturesCompositeAnswer {
  JsonRef eo;
  std::unique_ptr<const JsonValue> handoff;
  std::unique_ptr<const JsonValue> live;
  std::vector<std::int64_t> times;                     // selected, ascending
  std::vector<std::array<CompositeValue, 6>> values;   // o, h, l, c, v, oi per bar
  JsonValue generation;                                // the record plus `content_sha256`
  std::string result_sha256;
};

// Codes "futures_<segment>_history_shape_invalid",
// "futures_<segment>_history_order_invalid" (segments eo, handoff, live),
// "futures_composite_segment_overlap", "futures_history_countback_invalid",
// "futures_composite_history_window:<error>", "futures_composite_encode",
// "futures_composite_result_encode".
Result<FuturesCompositeAnswer> build_futures_composite(JsonRef eo, std::optional<JsonValue> handoff,
                                                       std::optional<JsonValue> live, const WindowRequest& window,
                                                       const OwnedCompositeGeneration& generation);

// The answer's text: the history document's members, `s`, the bar arrays
// `t`, `o`, `h`, `l`, `c`, `v`, `oi`, `ov_futures_composite_generation` and
// `ov_futures_composite_result_sha256`, in name order; `ov_futures_base_1d_rows`
// dropped, `nextTime` dropped when bars were selected.
std::string write_futures_composite(const FuturesCompositeAnswer& answer);

}  // namespace cme
