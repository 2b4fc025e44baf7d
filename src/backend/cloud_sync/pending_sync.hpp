// The durable local outbox of cloud sync, per signed-in profile and bucket: the
// pending record (an unsynced edit with the version it was based on, under a
// revision the service draws), its recovery copy (the record last replaced or
// cleared), and the baseline (the last version agreed with the account
// service, which may only grow).
//
// Each request checks the path (400 "invalid_pending_sync_path"), the session
// (401 "login_required", 403 "pending_sync_profile_mismatch") and its body,
// then waits, in this order, for the process's outbox lock (a FIFO
// coroutine lock: no thread waits) and for sync.lock on the blocking pool,
// where all its file work runs. Stored records are compact JSON with members
// in byte order; reads check them without building them, and replies carry
// them as stored.
#pragma once

#include <filesystem>
#include <string>

#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::cloud_sync {

enum class PendingSyncRoute { kGetPending, kPutPending, kDeletePending, kGetBaseline, kPutBaseline, kDeleteBaseline };

// One outbox request. `current_only` is the GET pending header
// x-ov-pending-current-only (the recovery copy is left out only for "1");
// `body` is the request body (ignored by the GETs and DELETE baseline).
Task<http::Response> pending_sync_request(AppState& state, PendingSyncRoute route, std::string profile,
                                          std::string bucket, std::string body, bool current_only);

// The stored-record work of a GET route (kGetPending or kGetBaseline) under
// `data_dir`, for a request whose bucket, profile and session were already
// checked: the route's reply from the files as they are.
http::Response pending_sync_read(const std::filesystem::path& data_dir, PendingSyncRoute route, std::string profile,
                                 std::string bucket, bool current_only);

}  // namespace orv::cloud_sync
