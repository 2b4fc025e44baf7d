// Telemetry routes of the page: GET /app/telemetry/memory, POST
// /app/telemetry/batch and POST /app/telemetry/netprobe.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_host_telemetry(http::Router& router, const AppStateHandle& state);

}  // namespace orv
