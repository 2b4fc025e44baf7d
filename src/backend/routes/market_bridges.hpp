// The market page's sidecar bridges (watchlist quotes, order book, futures
// settlement, F10, Pine metadata, fundamentals, news, waves, strategy
// batches) and GET /market/sectors. Behaviour lives in
// backend/market/sidecar_bridges.hpp and backend/market/market_sectors.hpp.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the bridge routes and /market/sectors.
void mount_market_bridges(http::Router& router, const AppStateHandle& state);

}  // namespace orv
