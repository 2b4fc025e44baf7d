// The sync gate: cloud writes of the signed-in account stay frozen after every
// sign-in or change of identity until the page declares that it reconciled,
// and again while the account's synced data is being deleted.
//
// The gate lives in AppState::sync_gate (backend/core/state.hpp) behind a plain
// lock taken only for a few field reads and writes. Every operation first
// copies the session and then locks the gate, never both at once. An
// unusable gate lock freezes writes until the process restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::cloud_sync {

// What a deletion of synced data captured when it began.
struct SyncDeleteTicket {
  std::string account_id;
  uint64_t generation = 0;
  bool was_reconciled = false;
};

// True exactly when the session is not in device recovery, its account id is
// not empty and is the gate's, the gate is reconciled and no deletion runs.
bool sync_push_allowed(AppState& state);

// {"push_allowed","s":"ok","state":"reconciled"|"frozen","user_id"}; with an
// unusable gate lock {"push_allowed":false,"s":"error","state":"frozen"}.
nlohmann::json sync_gate_status(AppState& state);

// Sets `reconciled` when the session (not in recovery) is the gate's account
// and no deletion runs; otherwise changes nothing.
void mark_sync_reconciled(AppState& state);

// Applied by store_account_session after it replaced the session: another
// account id takes the gate over unreconciled; a recovery session clears
// `reconciled`; a changed identity ends a running deletion and raises
// `delete_generation` (saturating). A refreshed token changes nothing.
void update_sync_gate_for_session(AppState& state, const account::NewAccountSession& session, bool identity_changed);

// Enters the deleting state for `account_id`. Errors: "sync_gate_state_failed",
// "account_session_changed" (the gate belongs to another account),
// "sync_delete_generation_exhausted".
Result<SyncDeleteTicket> begin_sync_delete(AppState& state, std::string_view account_id);

// Leaves the deleting state the ticket entered, when it is still the running
// one: unreconciled after success, else as before. A stale ticket changes
// nothing. Error: "sync_gate_state_failed".
Result<void> finish_sync_delete(AppState& state, const SyncDeleteTicket& ticket, bool succeeded);

// POST /api/sync/reconciled: 403 "account_device_recovery_required" or 401
// "account_login_required" from the session copy, else mark_sync_reconciled
// and 200 with the status (which may still say "frozen").
http::Response sync_reconciled_reply(AppState& state);

// GET /api/sync/status: 200 with sync_gate_status, always.
http::Response sync_status_reply(AppState& state);

}  // namespace orv::cloud_sync
