// The symbol cache routes: POST /api/cache/watchlist and POST
// /client_symbol_unload, acknowledged at once with "skipped" (the unload also
// logged); neither forwards anything nor touches a cache.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the two routes.
void mount_symbol_cache(http::Router& router, const AppStateHandle& state);

}  // namespace orv
