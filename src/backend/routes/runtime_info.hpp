// Runtime information routes: GET /health, /time, /config, /app/version,
// /app/update/check, /app/runtime, /app/user-data and POST /client_log.
#pragma once

#include "backend/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_runtime_information(http::Router& router, const AppStateHandle& state);

}  // namespace orv
