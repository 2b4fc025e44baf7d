// Mounts the indicator routes: GET /relative_strength, GET /ma750_resonance
// (computed in process, bridged to the sidecar) and POST
// /indicators/shadow/compare.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_indicators(http::Router& router, const AppStateHandle& state);

}  // namespace orv
