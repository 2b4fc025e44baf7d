// Taking out or removing what the account service holds: the export of the
// account, the deletion of the whole account (then signing out locally), and
// the deletion of the synced data only, under sync_write_lock and the sync
// gate's deleting state. None of them removes a local file: the outbox,
// baselines, conflict records and profile snapshots stay until the page
// clears them through their own routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "platform/http_message.hpp"

namespace orv::cloud_sync {

// POST /account/export without a body, relayed.
Task<http::Response> account_export_handler(AppState& state);

// POST /account/delete with the page's JSON body (400 "invalid_json"). A 2xx
// answer removes the key-chain refresh token (a failure answers its
// "secure_store..." code, 500, and keeps the session) and empties the
// session; any answer is then relayed.
Task<http::Response> account_delete_handler(AppState& state, std::string body);

// POST /account/sync/delete-all. `expected_profiles` are the values of the
// request's x-orvanta-expected-profile headers: none, or exactly one equal to
// the signed-in account id (else 409 "sync_delete_context_changed"). Holds
// sync_write_lock, re-checks the session, enters the gate's deleting state,
// and from then on runs the call and the gate's end in a task of its own that
// owns the lock and the ticket, so that the gate ends by the service's real
// answer even when the page goes away. 2xx with "s":"ok" leaves the gate
// frozen; any other outcome restores it; 2xx without it answers 502
// "account_invalid_response".
Task<http::Response> delete_sync_data_handler(AppStateHandle state, std::vector<std::string> expected_profiles);

}  // namespace orv::cloud_sync
