// The symbol routes of the chart's UDF datafeed, answered from the market
// catalog: GET /symbols (resolve one symbol), GET /symbol_info (the symbol
// table) and GET /search (symbol search). Every JSON answer names the engine
// "inproc-catalog" in the route's engine header.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the three routes.
void mount_symbols(http::Router& router, const AppStateHandle& state);

}  // namespace orv
