// The futures engine routes: POST /api/market/futures/realtime-derive,
// /handoff-merge, /handoff-validate and /authority-refresh.
#pragma once

#include "backend/core/state.hpp"
#include "backend/futures/futures_engine_handlers.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_futures_engine(http::Router& router, const AppStateHandle& state);
// The same with the refresh's bootstrap given (tests put a fake in).
void mount_futures_engine_with(http::Router& router, const AppStateHandle& state,
                               futures::FuturesAuthorityRefresh refresh);

}  // namespace orv
