// The block routes: GET /market/blocks (the catalogue of one source and kind)
// and GET /market/sector-sources (the menu of block sources with their kinds),
// answered from the cache files, and by the sidecar on force=1 or when the
// local catalogue cannot be built.
#pragma once

#include <string>

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// The sector-sources reply as a JSON text: tdx when its gn catalogue builds,
// sw (l2) and ths (I) when theirs build with at least one block.
std::string list_sector_sources(const AppState& state);

// Mounts the two routes.
void mount_market_blocks(http::Router& router, const AppStateHandle& state);

}  // namespace orv
