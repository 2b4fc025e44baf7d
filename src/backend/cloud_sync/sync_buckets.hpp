// The page's reads and writes of its sync buckets on the account service:
// GET a bucket or its history, PUT a bucket and POST a restore under
// If-Match, and POST a batch of several buckets.
//
// The bucket must be one of the ten names, checked before anything else, so
// that no other text reaches an account-service path. Writes check the
// identity, the body (once, as one JSON value, then forwarded as the bytes
// received) and If-Match, then run one at a time under sync_write_lock,
// re-check the session, consult the sync gate (423 while frozen) and relay
// the service's answer with its status. Reads only relay.
#pragma once

#include <optional>
#include <string>

#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::cloud_sync {

// GET /account/sync/<bucket>, relayed; 400 "invalid_sync_bucket" first.
Task<http::Response> sync_get_handler(AppState& state, std::string bucket);
// GET /account/sync/<bucket>/history, relayed.
Task<http::Response> sync_history_handler(AppState& state, std::string bucket);

// PUT /account/sync/<bucket> with `body` and the If-Match number. In order:
// bucket (400 "invalid_sync_bucket"), identity (401/403/502), body (400
// "invalid_json"), If-Match (400 "if_match_required"), the lock, session
// unchanged (502 "account_session_changed"), gate (423), the relay.
Task<http::Response> sync_put_handler(AppState& state, std::string bucket, std::optional<std::string> if_match,
                                      std::string body);
// POST /account/sync/<bucket>/restore, as sync_put_handler.
Task<http::Response> sync_restore_handler(AppState& state, std::string bucket, std::optional<std::string> if_match,
                                          std::string body);
// POST /account/sync/batch: the 100 MiB check (413), then as the single
// writes without If-Match.
Task<http::Response> sync_batch_handler(AppState& state, std::string body);

}  // namespace orv::cloud_sync
