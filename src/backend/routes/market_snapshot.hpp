// The snapshot worker routes: GET /market/snapshot/status (forwarded as a GET
// in the background admission class) and POST /market/snapshot/start|stop
// (method, path, query, headers and body forwarded as received). Every answer,
// the forwarding's own failures included, names its engine header.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the three routes.
void mount_market_snapshot(http::Router& router, const AppStateHandle& state);

}  // namespace orv
