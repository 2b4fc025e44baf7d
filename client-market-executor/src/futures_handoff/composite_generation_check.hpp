// The composite generation check: whether a run of handoff days and a live
// identity can be joined onto the installed authority, and if so the
// composite generation record naming exactly what was joined. The handoff
// days must be exactly the open trading days strictly between the end of the
// signed history and the live day, in order, each a complete and intact day
// recorded under the authority's source compatibility edge.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "futures_handoff/handoff_day.hpp"
#include "json_value.hpp"

namespace cme {

// The record with `live_snapshot_identity` none and its generation id, or the
// first failing check's variant (see composite_generation.hpp).
std::expected<OwnedCompositeGeneration, CompositeGenerationError> validate_composite_generation(
    const ResolvedAuthorityIndex& index, std::string_view canonical, const std::vector<HandoffDayInput>& days,
    const LiveIdentity& live);

// One day: structure and rows (DayInvalid), then hashes (DayContentMismatch).
std::expected<void, CompositeGenerationError> check_handoff_day(const HandoffDayInput& day,
                                                                 std::string_view canonical,
                                                                 const SourceCompatibility& edge);

// The first source compatibility edge joining the instrument's signed
// history to the live identity; none when there is none.
const SourceCompatibility* find_source_compatibility_edge(const ResolvedAuthorityIndex& index,
                                                          const ResolvedInstrument& instrument,
                                                          const LiveIdentity& live);

// The calendar text of an identity as one JSON value; none when unknown or not JSON.
std::optional<JsonValue> calendar_value_by_sha256(std::string_view sha256);

}  // namespace cme
