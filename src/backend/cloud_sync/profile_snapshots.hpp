// Profile snapshots: one file per storage owner,
// user_state/account_profiles/<owner>.json, holding the page's last PUT body
// byte for byte. The file is only ever replaced whole, by renaming a fresh
// private temporary over it, so hard links other routes keep to an older
// version keep their bytes.
//
// The owner must pass the storage owner rule (400 "invalid_profile_id") and
// the owner admission of native storage (403 "storage_owner_not_admitted"):
// anonymous, the signed-in owner, or an owner of the stored transition.
#pragma once

#include <string>

#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::cloud_sync {

// PUT: 413 over 512 MiB (with limit_bytes), 400 "invalid_profile_id", 403
// "storage_owner_not_admitted", 400 "invalid_profile_snapshot" unless the
// body is an object with schema_version 1, profile_id the owner and objects
// local_storage and backend; 500 "profile_snapshot_write_failed"; else 200
// {"s":"ok"}. Blocking: call it on the blocking pool.
http::Response put_profile_snapshot(AppState& state, const std::string& owner, const std::string& body);

// GET: 400 / 403 as PUT; 200 {"s":"ok","snapshot":null} when the file cannot
// be examined; 500 "profile_snapshot_read_failed" when it cannot be read or
// is not JSON; else 200 with the stored document. Blocking.
http::Response get_profile_snapshot(AppState& state, const std::string& owner);

}  // namespace orv::cloud_sync
