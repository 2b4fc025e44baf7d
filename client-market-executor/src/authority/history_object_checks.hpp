// Validation of the history object references of a signed futures authority:
// every sealed and current history object, and every hot pack, must pass
// these rules before a verification accepts the instrument that lists it.
// Neither check looks at list order or at how objects relate to each other;
// the history plan refuses duplicate or overlapping objects when it uses them.
#pragma once

#include <string_view>

#include "authority_index_records.hpp"
#include "history_object.hpp"
#include "signed_document.hpp"

namespace cme {

// Checks one history object filed under `period`: the reference check of its
// key, bytes and digest; `period` equal to the filing name; `segment` not
// empty; rows, times and trading dates at least 1 and not decreasing; a
// trading month present exactly when the period is not "1d". Failure:
// ObjectReferenceInvalid(key).
AuthorityResult<void> validate_history_object(const HistoryObject& object, std::string_view period);

// Checks a hot pack: the reference check, rows and limit at least 1, at least
// one period, the same period names in both maps, the counts summing to
// `rows`, and each period's coverage null exactly when it has no rows, else
// agreeing with its count and well ordered. Failure: ObjectReferenceInvalid(key).
AuthorityResult<void> validate_hot_pack_object(const HotPackObject& pack);

}  // namespace cme
