// The query-service routes under /api/iwencai/ (behind the local access
// token): POST query, POST save-key, GET key-status.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the three routes.
void mount_iwencai(http::Router& router, const AppStateHandle& state);

}  // namespace orv
