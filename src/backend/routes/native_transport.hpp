// The native transport routes: POST /api/market/transport-connectivity,
// /api/market/transport-probe and /api/market/transport-cancel
// (market_transport/transport_routes.hpp).
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_native_transport(http::Router& router, const AppStateHandle& state);

}  // namespace orv
