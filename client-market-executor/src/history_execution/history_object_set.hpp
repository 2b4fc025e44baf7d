// Validation of a fetched history object set against the plan that named it:
// the decoded objects must be exactly the planned ones, with the promised
// identities, row counts, hot-pack periods and time spans. The valid set is
// flattened into the rows that history execution consumes.
#pragma once

#include <span>
#include <vector>

#include "decoded_history_object.hpp"
#include "engine_error.hpp"
#include "history_plan_record.hpp"
#include "source_row.hpp"

namespace cme {

// Takes the plan's objects and the decoded objects (consumed); returns the
// kept rows, objects in plan order and rows in each object's order. Refuses
// "history_objects_missing", "history_object_duplicate",
// "history_object_missing", "history_object_identity_mismatch",
// "history_object_period_invalid", "history_object_period_count_invalid" or
// "history_object_time_coverage_invalid", the first failing check.
Result<std::vector<SourceRow>> validate_history_objects(std::span<const PlannedHistoryObject> planned,
                                                        std::vector<DecodedHistoryObject> decoded);

}  // namespace cme
