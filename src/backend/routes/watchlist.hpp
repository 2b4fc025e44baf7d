// Mounts the watchlist routes: /user/watchlist and /user/watchlist/sync. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_watchlist(http::Router& router, const AppStateHandle& state);

}  // namespace orv
