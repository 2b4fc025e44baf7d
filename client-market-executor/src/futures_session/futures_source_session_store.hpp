// The process-wide store of live futures source sessions, one per owner (a
// text of 1 to 128 bytes that the caller chooses; at most 64 owners). A
// session starts from a full snapshot, moves forward with updates (each naming
// the stored symbol revision as its base) and later snapshots, and ends when
// its owner releases it; a new trading day or source replaces it.
//
// The store sits behind one mutex held for each whole operation. Once an
// operation failed half-way while holding it, the store stays unusable and
// apply, view, release and lookup answer "futures_source_store_unavailable".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine_error.hpp"
#include "futures_source_records.hpp"
#include "json_value.hpp"
#include "source_session_state.hpp"

namespace cme {

inline constexpr std::size_t kSourceSessionOwnerLimit = 64;
inline constexpr std::size_t kSourceSessionOwnerMaxBytes = 128;

// `source_session_apply`: a full snapshot without `base_revision`, else an
// update on the stored session of that symbol revision. Answers
// {"outcome":"already_seen"} or {"outcome":"applied", owner, identity,
// minute_revision, recovery_needed, quote_recovery_needed}. Refuses with
// "futures_source_owner_invalid", "futures_source_store_unavailable",
// "futures_source_snapshot_required", "futures_source_owner_capacity",
// "futures_source_owner_identity_mismatch",
// "futures_source_daily_revision_regression",
// "futures_source_daily_revision_conflict",
// "futures_source_minute_revision_regression",
// "futures_source_revision_conflict", "futures_source_no_trade_conflict" or a
// code of the snapshot checks; the store is then unchanged.
Result<JsonValue> apply_source_session(std::string_view owner, FuturesViewIdentity identity, FuturesSourceUpdate data,
                                       std::optional<std::uint64_t> base_revision);

// `source_session_view`: the stored state with `last_source_bar_end` (the
// latest minute end at or before `observed_through`, else null).
// "futures_source_store_unavailable", "futures_source_snapshot_required".
Result<JsonValue> view_source_session(std::string_view owner);

// `source_session_release`: {"released": whether an entry was removed}.
// "futures_source_store_unavailable".
Result<JsonValue> release_source_session(std::string_view owner);

// `source_session_validate`: the state a first apply of the snapshot would
// store, as JSON, without touching the store; codes of the snapshot checks.
Result<JsonValue> validate_source_session_snapshot(FuturesSourceSnapshot snapshot);

// A copy of an owner's stored session, taken under the lock.
// "futures_source_store_unavailable", "futures_source_snapshot_required".
Result<SourceSessionState> lookup_source_snapshot(std::string_view owner);

// Test support: empties the store and clears its unusable mark; runs a
// function while holding the lock (an exception thrown by it leaves the store
// unusable, as a failed holder would).
void reset_source_session_store_for_testing();
void hold_source_session_lock_for_testing(void (*body)());

}  // namespace cme
