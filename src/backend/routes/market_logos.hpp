// The logo routes: GET /market/exchange-logos/:exchange and GET /market/logos/:symbol.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the two routes.
void mount_market_logos(http::Router& router, const AppStateHandle& state);

}  // namespace orv
