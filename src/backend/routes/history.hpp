// GET /history, the chart page's source of bars: the local history token
// gate, the query rewriting and chart-generation tracking, the resolution of
// the symbol, and the dispatch by symbol class. A-share codes and
// extended-market indices take the in-process A-share path (history_ashare);
// US futures and HSI0/MHI0 go to the market router's UDF history, other
// exchange futures to descriptor plans, US equities and FX to the overseas
// gateway (market_transport). No remote symbol reaches the sidecar.
#pragma once

#include <optional>

#include "backend/core/state.hpp"
#include "backend/history/history_gateway.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Nothing when the request carries the run's local history token; otherwise
// the 403 refusal, after one "history.local_access" line (the token is never written).
std::optional<http::Response> local_history_token_refusal(AppState& state, const http::Request& request,
                                                         const HistoryRouteClock& clock);

// Serves one GET /history request.
Task<http::Response> history_route_handler(AppState& state, http::Request& request,
                                           HistoryRouteClock clock = {});

// Mounts GET /history.
void mount_history(http::Router& router, const AppStateHandle& state);

}  // namespace orv
