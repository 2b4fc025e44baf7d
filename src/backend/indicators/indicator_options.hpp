// Route options of the indicator, intraday and Pine routes: the time limits of
// their loopback and remote exchanges and their clock. The state holds one
// record (null: the defaults below); tests install short limits and a fixed
// clock before the router is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orv {

struct AppState;

struct IndicatorRouteOptions {
  // Loopback JSON GETs (own /history, /intraday/timeline, the sidecar): until
  // the reply head, then for the body; and the most body bytes taken (the
  // JSON reader's 64 MiB).
  std::chrono::milliseconds loopback_head{20000};
  std::chrono::milliseconds loopback_body{20000};
  std::size_t loopback_body_bytes = std::size_t{64} << 20;
  // Whole exchanges with the Pine compile service, by route.
  std::chrono::milliseconds pine_compile{120000};
  std::chrono::milliseconds pine_editor_picks{15000};
  std::chrono::milliseconds pine_health{10000};
  std::chrono::milliseconds pine_usage{2000};
  // Unix seconds of "now"; empty: the wall clock.
  std::function<int64_t()> unix_now_secs;
};

// The state's options, or the defaults when none are installed.
const IndicatorRouteOptions& indicator_route_options(const AppState& state);

// Unix seconds of the options' clock.
int64_t indicator_now_secs(const IndicatorRouteOptions& options);

}  // namespace orv
