// Mounts GET, PUT and POST /user_state/chart_layout. Decodes the request, calls
// the chart layout store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_chart_layout(http::Router& router, const AppStateHandle& state);

}  // namespace orv
