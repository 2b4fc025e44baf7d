// Mounts the custom indicator store routes under /user_state/custom_indicators:
// the list and bulk save, the cloud-sync read and restore, and GET, PUT and
// DELETE of one indicator.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_custom_indicators(http::Router& router, const AppStateHandle& state);

}  // namespace orv
