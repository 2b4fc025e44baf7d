// Mounts the Pine routes: /pine/compile, /pine/chart-links/:id/compile,
// /editor_picks, /editor_picks/:indicator_id/compile, /pine/health and
// /pine/usage.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_pine(http::Router& router, const AppStateHandle& state);

}  // namespace orv
