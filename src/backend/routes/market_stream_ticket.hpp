// POST /api/market/stream-ticket (market_transport/stream_ticket_route.hpp).
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Adds the stream-ticket POST route to the router; its handler keeps the state handle.
void mount_market_stream_ticket(http::Router& router, const AppStateHandle& state);

}  // namespace orv
