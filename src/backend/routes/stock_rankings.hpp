// GET /market/rankings: a page of the A-share stock ranking by board, computed
// on the blocking pool from the disk quote snapshot, universe and
// fundamentals; the sidecar's GET /market/rankings (without the page's query)
// answers when that fails.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the route.
void mount_stock_rankings(http::Router& router, const AppStateHandle& state);

}  // namespace orv
