// Diagnostics and feedback package routes: GET /app/diagnostics/package,
// POST /app/diagnostics/upload and POST /app/feedback.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_diagnostics(http::Router& router, const AppStateHandle& state);

}  // namespace orv
