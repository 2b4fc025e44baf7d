#include "backend/server.hpp"

#include <array>

#include "backend/config.hpp"
#include "backend/durable_file.hpp"
#include "backend/local_auth.hpp"
#include "backend/local_page.hpp"
#include "backend/proxy.hpp"
#include "backend/routes/telemetry.hpp"
#include "platform/http_layers.hpp"
#include "platform/http_server.hpp"

namespace orv {

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

constexpr std::array kBodyLimits = {
    BodyLimitRule{"POST", "/app/telemetry/batch", 160 * KiB},
    BodyLimitRule{"POST", "/app/telemetry/netprobe", 8 * KiB},
    BodyLimitRule{"GET", "/pine/usage", 128 * KiB},
    BodyLimitRule{"POST", "/pine/usage", 128 * KiB},
    BodyLimitRule{"GET", "/user_state/watch_pools/sync", 33 * MiB},
    BodyLimitRule{"POST", "/user_state/watch_pools/sync", 33 * MiB},
    BodyLimitRule{"GET", "/user_state/signal_batches_sync", 33 * MiB},
    BodyLimitRule{"POST", "/user_state/signal_batches_sync", 33 * MiB},
    BodyLimitRule{"GET", "/user/watchlist", 33 * MiB},
    BodyLimitRule{"POST", "/user/watchlist", 33 * MiB},
    BodyLimitRule{"POST", "/user/watchlist/sync", 33 * MiB},
    BodyLimitRule{"GET", "/user/notes", 33 * MiB},
    BodyLimitRule{"POST", "/user/notes", 33 * MiB},
    BodyLimitRule{"POST", "/user/notes/sync", 33 * MiB},
    BodyLimitRule{"PUT", "/user/notes/:note_id", 33 * MiB},
    BodyLimitRule{"DELETE", "/user/notes/:note_id", 33 * MiB},
    BodyLimitRule{"GET", "/workspace/layouts", 33 * MiB},
    BodyLimitRule{"POST", "/workspace/layouts", 33 * MiB},
    BodyLimitRule{"POST", "/workspace/layouts/sync", 33 * MiB},
    BodyLimitRule{"PUT", "/workspace/layouts/:layout_id", 33 * MiB},
    BodyLimitRule{"DELETE", "/workspace/layouts/:layout_id", 33 * MiB},
    BodyLimitRule{"POST", "/api/market/futures/handoff-validate", 64 * MiB},
    BodyLimitRule{"POST", "/api/market/futures/handoff-merge", 64 * MiB},
    BodyLimitRule{"PUT", "/api/sync/:bucket", 97 * MiB},
    BodyLimitRule{"POST", "/api/sync/batch", 100 * MiB},
    BodyLimitRule{"PUT", "/workspace/chart-tabs/:workspace_id", 128 * MiB + 64 * KiB},
    BodyLimitRule{"PUT", "/user_state/chart_layout", 256 * MiB},
    BodyLimitRule{"POST", "/user_state/chart_layout", 256 * MiB},
    BodyLimitRule{"PUT", "/user_state/orv_save_load", 256 * MiB},
    BodyLimitRule{"POST", "/user_state/orv_save_load", 256 * MiB},
    BodyLimitRule{"POST", "/api/local/native-storage/transition", 256 * MiB},
    BodyLimitRule{"PUT", "/api/local/profile-snapshots/:profile_id", 512 * MiB},
    BodyLimitRule{"PUT", "/api/local/pending-sync/:profile_id/:bucket", 512 * MiB},
    BodyLimitRule{"PUT", "/api/local/sync-baseline/:profile_id/:bucket", 512 * MiB},
    BodyLimitRule{"POST", "/api/sync/conflicts", 512 * MiB},
    BodyLimitRule{"PUT", "/user_state/large_values/:id", 512 * MiB + 1 * KiB},
    // Uploads whose handlers read more than the default allows.
    BodyLimitRule{"POST", "/backtest/attachments", 12 * MiB},
    BodyLimitRule{"POST", "/indicators/shadow/compare", 5 * MiB},
};

void mount_runtime_information(http::Router& router, const AppStateHandle&) {
  router.route("/health", {"GET"}, [](http::Request&) -> Task<http::Response> {
    co_return health_response();
  });
}

// Groups in mount order; each later group is added here when its subsystem
// lands. Until then its paths reach the fallback like any unknown path.
constexpr std::array kRouteGroups = {
    RouteGroup{"runtime information", &mount_runtime_information},
};

// Every request that no route matches. Page files and sidecar forwarding
// take this place when they land.
Task<http::Response> no_route(http::Request&) {
  co_return http::text_response(404, "no native route for this path");
}

Task<http::Response> page_file_or_no_route(AppStateHandle state, http::Request& req) {
  if ((req.method == "GET" || req.method == "HEAD") &&
      resolve_page_file(state->runtime.resource_dir, std::string(req.path()))) {
    co_return co_await serve_static_or_forward(*state, req,
                                               fallback_forward_limit(req.path(), req.query()), 0);
  }
  co_return co_await no_route(req);
}

// The storage route guard's place: innermost, so it sees only requests that
// passed the local access check. Storage routes are not mounted yet, so it
// passes every request on unchanged.
http::Layer storage_route_guard_layer(const AppStateHandle&) {
  return [](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    return next(req);
  };
}

}  // namespace

std::span<const BodyLimitRule> body_limit_table() { return kBodyLimits; }

std::span<const RouteGroup> route_groups() { return kRouteGroups; }

http::Response health_response() { return http::text_response(200, "ok"); }

std::shared_ptr<http::Router> build_router(const AppStateHandle& state) {
  auto router = std::make_shared<http::Router>();
  for (const auto& rule : kBodyLimits) router->body_limit(rule.method, rule.pattern, rule.bytes);
  for (const auto& group : kRouteGroups) group.mount(*router, state);
  // Page files of the front-end folder answer GET and HEAD; sidecar
  // forwarding joins here when it lands.
  router->fallback([state](http::Request& req) -> Task<http::Response> {
    return page_file_or_no_route(state, req);
  });
  router->layer(storage_route_guard_layer(state))
      .layer(local_auth_layer(state))
      .layer(route_stats_layer())
      .layer(http::body_limit_layer(kRouterBodyLimit))
      .layer(http::cors_layer(is_local_page_origin))
      .layer(loopback_guard_layer(state->runtime.inproc_port));
  return router;
}

Task<Result<void>> backend_server_boot(RuntimeEnv env, TcpListener listener) {
  auto adopted = co_await http::HttpListener::adopt(std::move(listener));
  if (!adopted) co_return std::unexpected(adopted.error());

  AppStateInputs inputs;
  inputs.endpoints = load_endpoints_file(env.app_data_dir);
  inputs.started_at = unix_now_secs();
  inputs.runtime = std::move(env);
  AppStateHandle state = make_app_state(std::move(inputs));

  std::shared_ptr<const http::Router> router = build_router(state);
  co_return co_await adopted->serve(std::move(router));
}

}  // namespace orv
