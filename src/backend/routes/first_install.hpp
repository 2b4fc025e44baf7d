// POST /api/first-install/event: the page's own first-install stages.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_first_install(http::Router& router, const AppStateHandle& state);

}  // namespace orv
