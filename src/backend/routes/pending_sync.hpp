// The local outbox routes: "/api/local/pending-sync/:profile_id/:bucket"
// (GET, PUT, DELETE) and "/api/local/sync-baseline/:profile_id/:bucket" (GET,
// PUT, DELETE). Each decodes the request and calls
// backend/cloud_sync/pending_sync.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_pending_sync(http::Router& router, const AppStateHandle& state);

}  // namespace orv
