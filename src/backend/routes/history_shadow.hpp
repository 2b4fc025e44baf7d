// The history shadow routes: GET /history/compare (the sidecar's own /history
// answer as the baseline, against the native shadow candidate of the same
// request, with the turnover shadow and a readiness verdict), GET
// /history/inproc-shadow (the native shadow candidate and its payload alone)
// and GET /history/shadow/source-capabilities (the sidecar's capability probe,
// marked as a diagnostic). None of them writes a cache or changes what
// /history serves; all three pass the local history token gate first.
#pragma once

#include "backend/core/state.hpp"
#include "backend/history/history_shadow_compare.hpp"
#include "backend/routes/history.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Time sources of the shadow routes; the defaults read the real clocks.
using ShadowRouteClock = HistoryRouteClock;

// The sidecar's baseline /history body read as JSON; none when it is not JSON.
std::optional<nlohmann::json> parse_shadow_baseline_body(const std::string& body);

// The three handlers; each answers 403 without the local history token.
Task<http::Response> history_compare_route(AppState& state, http::Request& request, ShadowRouteClock clock = {});
Task<http::Response> inproc_shadow_route(AppState& state, http::Request& request, ShadowRouteClock clock = {});
Task<http::Response> source_capabilities_diagnostic_route(AppState& state, http::Request& request,
                                                          ShadowRouteClock clock = {});

// Mounts GET /history/compare, /history/inproc-shadow and
// /history/shadow/source-capabilities.
void mount_history_shadow(http::Router& router, const AppStateHandle& state);

}  // namespace orv
