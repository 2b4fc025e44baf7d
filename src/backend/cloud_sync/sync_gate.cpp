/*
 * Decides whether cloud writes may go out by comparing a copy of the session with the gate's own
 * fields. mark_sync_reconciled opens the gate; a change of account, a recovery session or a begun
 * deletion closes it. The push check and the status share one predicate, so both give the same
 * answer for the same inputs. A deletion runs from begin_sync_delete to finish_sync_delete, and
 * its ticket carries a generation number so that an end arriving late cannot touch a newer state.
 */
#include "backend/cloud_sync/sync_gate.hpp"

#include <limits>

#include "backend/account/account_relay.hpp"
#include "backend/core/state.hpp"

namespace orv::cloud_sync {
namespace {

constexpr uint64_t kSyncGateMaxGeneration = std::numeric_limits<uint64_t>::max();

// The test for an empty id is not redundant: with nobody signed in, an empty session id would
// equal an empty gate id and pass the comparison.
bool sync_gate_allows(const account::AccountSessionSnapshot& session, const SyncGate& gate) {
  return !session.device_recovery_required && !session.account_id.empty() && session.account_id == gate.account_id &&
         gate.reconciled && !gate.delete_pending;
}

}  // namespace

bool sync_push_allowed(AppState& state) {
  const auto session = account::account_session_snapshot(state);
  if (session.device_recovery_required) return false;
  // The session copy can be out of date once the lock is held. If the gate has moved to another
  // account meanwhile, the ids differ and the answer is false.
  auto gate = state.sync_gate.lock();
  if (!gate) return false;
  return sync_gate_allows(session, **gate);
}

nlohmann::json sync_gate_status(AppState& state) {
  const auto session = account::account_session_snapshot(state);
  auto gate = state.sync_gate.lock();
  if (!gate) return {{"s", "error"}, {"state", "frozen"}, {"push_allowed", false}};
  const bool allowed = sync_gate_allows(session, **gate);
  return {{"s", "ok"},
          {"state", allowed ? "reconciled" : "frozen"},
          {"user_id", session.account_id},
          {"push_allowed", allowed}};
}

void mark_sync_reconciled(AppState& state) {
  const auto session = account::account_session_snapshot(state);
  if (session.device_recovery_required) return;
  auto gate = state.sync_gate.lock();
  if (!gate) return;
  SyncGate& g = **gate;
  if (!session.account_id.empty() && session.account_id == g.account_id && !g.delete_pending) g.reconciled = true;
}

void update_sync_gate_for_session(AppState& state, const account::NewAccountSession& session, bool identity_changed) {
  auto gate = state.sync_gate.lock();
  if (!gate) return;
  SyncGate& g = **gate;
  if (g.account_id != session.account_id) {
    g.account_id = session.account_id;
    g.reconciled = false;
  }
  if (session.device_recovery_required) g.reconciled = false;
  // Judged apart from the account id: the same id with a changed identity still ends a running
  // deletion, but does not by itself clear `reconciled`.
  if (identity_changed) {
    g.delete_pending = false;
    // Raising the number makes tickets already handed out stale. At the maximum it stays put
    // instead of wrapping to 0; such tickets then fail on the cleared `delete_pending`, and
    // begin_sync_delete issues no more.
    if (g.delete_generation != kSyncGateMaxGeneration) ++g.delete_generation;
  }
}

Result<SyncDeleteTicket> begin_sync_delete(AppState& state, std::string_view account_id) {
  auto gate = state.sync_gate.lock();
  if (!gate) return account::account_fail("sync_gate_state_failed");
  SyncGate& g = **gate;
  if (g.account_id != account_id) return account::account_fail("account_session_changed");
  if (g.delete_generation == kSyncGateMaxGeneration) return account::account_fail("sync_delete_generation_exhausted");
  // Braced initialisers run left to right, so with generation 4 both ticket and gate get 5. The
  // ticket must be built before the next line clears `reconciled`, or a failed deletion could not
  // restore it. A begin during a running deletion gets a new number, which makes the earlier
  // ticket stale.
  SyncDeleteTicket ticket{g.account_id, ++g.delete_generation, g.reconciled};
  g.reconciled = false;
  g.delete_pending = true;
  return ticket;
}

Result<void> finish_sync_delete(AppState& state, const SyncDeleteTicket& ticket, bool succeeded) {
  auto gate = state.sync_gate.lock();
  if (!gate) return account::account_fail("sync_gate_state_failed");
  SyncGate& g = **gate;
  // All three must hold. A ticket that no longer matches is still reported as success, so the
  // caller cannot tell the two apart from the result.
  if (g.account_id == ticket.account_id && g.delete_generation == ticket.generation && g.delete_pending) {
    g.delete_pending = false;
    g.reconciled = succeeded ? false : ticket.was_reconciled;
  }
  return {};
}

http::Response sync_reconciled_reply(AppState& state) {
  const auto session = account::account_session_snapshot(state);
  if (session.device_recovery_required) return account::account_error_response("account_device_recovery_required");
  if (session.account_id.empty()) return account::account_error_response("account_login_required");
  // This call and the status below each take their own session copy, so a session that changes
  // after the checks above is judged anew and not marked on their word.
  mark_sync_reconciled(state);
  return account::account_json_reply(200, sync_gate_status(state));
}

http::Response sync_status_reply(AppState& state) { return account::account_json_reply(200, sync_gate_status(state)); }

}  // namespace orv::cloud_sync
