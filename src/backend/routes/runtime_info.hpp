// Runtime information routes: GET /health, /time, /config, /app/version,
// /app/update/check, /app/runtime, /app/user-data and POST /client_log.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// The answer of GET /health: 200, text/plain, "ok".
http::Response health_response();

void mount_runtime_information(http::Router& router, const AppStateHandle& state);

}  // namespace orv
