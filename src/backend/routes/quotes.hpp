// GET /quotes, the quotes endpoint of the chart's UDF datafeed
// (backend/market/quotes_route.hpp holds the behaviour).
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the route.
void mount_quotes(http::Router& router, const AppStateHandle& state);

}  // namespace orv
