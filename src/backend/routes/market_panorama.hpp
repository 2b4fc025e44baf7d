// GET /market/panorama/latest: the market overview in one reply, from the
// process-wide 20 s cache or assembled on the blocking pool; the limit lists
// come live from the sidecar when it answers, else from the disk package. The
// sidecar answers the same path and query when the assembly fails.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the route.
void mount_market_panorama(http::Router& router, const AppStateHandle& state);

}  // namespace orv
