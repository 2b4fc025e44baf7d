// Decoding the sidecar's source-capabilities answer in one pass over its
// bytes: the two bar lists (detail.native_history_bars, detail.latest_day_bars)
// go straight into typed rows, as capability_native_bars reads them from a
// parsed answer; every other member becomes a small JSON value for the readers
// of events, shares, turnover and timings. The result is the same as parsing
// the whole text generically and reading the rows from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_candidates.hpp"

namespace orv::history {

// A decoded answer. `members` is the answer (any JSON value, or a failure
// object) with the two bar lists taken out of its `detail` object; the rows are
// those capability_native_bars would read (trailing flat rows dropped).
struct SourceCapabilitiesAnswer {
  nlohmann::json members;
  std::vector<NativeBarRow> native_history_bars;
  std::vector<NativeBarRow> latest_day_bars;
};

// Free room the decoder needs after the answer's bytes; a body read with this
// much spare capacity is decoded in place.
inline constexpr std::size_t kSourceCapabilitiesPadding = 64;

// Decodes `body`. Grows its capacity by the decoder's padding when needed (no
// copy when it already has room). Error: the generic parser's message for a
// text that is not JSON. Texts the fast decoder does not take (deeper than its
// limit, numbers beyond a double) are read by the generic path, same result.
std::expected<SourceCapabilitiesAnswer, std::string> decode_source_capabilities(std::string& body);

// The generic path: parse the whole text into a JSON value, read the rows with
// capability_native_bars and take the lists out of `detail`. The fast
// decoder's fallback and its reference in tests.
std::expected<SourceCapabilitiesAnswer, std::string> decode_source_capabilities_generic(std::string_view body);

// True when both hold the same members (same text) and bitwise the same rows.
bool same_answer(const SourceCapabilitiesAnswer& a, const SourceCapabilitiesAnswer& b);

// The answer of an already parsed value (lists read, then taken out).
SourceCapabilitiesAnswer source_capabilities_answer_of(nlohmann::json value);

}  // namespace orv::history
