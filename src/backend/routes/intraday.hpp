// Mounts GET /intraday/timeline and GET /intraday/timeline/shadow/compare.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_intraday(http::Router& router, const AppStateHandle& state);

}  // namespace orv
