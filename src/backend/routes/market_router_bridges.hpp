// GET /api/market/search, /api/market/symbols and /api/market/capabilities:
// the chart page's calls to the market router (behaviour in
// backend/market/market_router_bridges.hpp).
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the three routes.
void mount_market_router_bridges(http::Router& router, const AppStateHandle& state);

}  // namespace orv
