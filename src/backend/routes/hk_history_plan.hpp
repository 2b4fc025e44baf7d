// The HK history archive route: GET /api/market/hk-history-plan.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_hk_history_plan(http::Router& router, const AppStateHandle& state);

}  // namespace orv
