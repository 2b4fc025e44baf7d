// The cloud-sync routes of the signed-in user: "/api/sync/" (bucket reads and
// writes, history, restore, batch, the sync gate's status and reconcile mark,
// the manifest, conflict records), the profile snapshots under
// "/api/local/profile-snapshots/", and the account export and deletions under
// "/api/user/". Each handler decodes the request and calls
// backend/cloud_sync/.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_user_account(http::Router& router, const AppStateHandle& state);

}  // namespace orv
