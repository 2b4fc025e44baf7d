// The market feature routes: index metadata, hot lists, limit lists, top
// lists, money flow and daily basics from their feature packages (else the
// sidecar), and the latest limit lists, which go to the sidecar unless the page
// asks for cached data (realtime off).
#pragma once

#include <string_view>

#include "backend/core/state.hpp"
#include "backend/market_data/feature_package.hpp"
#include "platform/http_router.hpp"

namespace orv {

// True unless `realtime` (default "1"), trimmed and lower-cased, is exactly
// "false", "no", "0" or "n".
bool feature_realtime_wish(const std::optional<std::string>& realtime);

// GET /market/limit/latest: the sidecar when realtime is on or force is "1";
// else the limit package's latest lists, or the sidecar's bare path when the
// package cannot be read.
Task<http::Response> limit_latest_handler(AppState& state, const market::FeatureQuery& query);

// Mounts the seven feature routes.
void mount_market_features(http::Router& router, const AppStateHandle& state);

}  // namespace orv
