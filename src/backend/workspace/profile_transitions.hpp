// Native storage profile transitions and the profile transition gate.
//
// When the storage owner changes, the page prepares a transition (the owner it
// leaves, the owner it moves to, a backup copy of the old owner's profile
// snapshot as before-<token>.json), then commits it with the projection of its
// storage. The record lives in user_state/native_storage/transition.json.
//
// The gate runs inside the storage route guard's task, before and after every
// serialised request: writes of a page instance bound to a transition (header
// x-ov-profile-transition) pass only while that transition is prepared, else
// 409 {"code":"profile_transition_superseded"} (logged once per record to
// client_events.log); while a committed transition's owner has a pending
// adoption, ordinary writes of the eight stores mark the store as edited and
// adoption writes (header x-ov-native-adoption) on an edited store are
// acknowledged without being applied ({"kept_profile_edit":true}).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/workspace/native_storage.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"

namespace orv::workspace {

// GET /api/local/native-storage/transition: {"transition": record or null}.
NsOutcome get_transition(AppState& state);
// POST /api/local/native-storage/transition: prepare, commit or recover.
NsOutcome post_transition(AppState& state, NsJson body);
// GET /api/local/native-storage/transition/before: {"snapshot": the backup}.
NsOutcome get_transition_backup(AppState& state);

// Whether a write is acknowledged without being applied, and whose adoption
// record is to mark the write after it succeeded.
struct ProfileWriteDecision {
  bool kept = false;
  std::optional<std::string> edited_target_owner;
};
std::expected<ProfileWriteDecision, std::string> profile_write_check(AppState& state, std::string_view key,
                                                                     const std::optional<std::string>& adoption_owner,
                                                                     bool transition_header);
// Marks `key` in the owner's pending adoption record.
std::expected<void, std::string> mark_edited_target(AppState& state, std::string_view owner, std::string_view key);

// True when every byte is a tab or in 0x20..0x7E.
bool is_usable_header_value(std::string_view value);

// The gate over one serialised request (the storage key's lock is held).
Task<http::Response> profile_transition_gate(const AppStateHandle& state, const std::string& key, http::Request& req,
                                             const http::Handler& next);

// Tests: forgets the last retired-write notice.
void reset_retired_write_notice_for_test();

}  // namespace orv::workspace
