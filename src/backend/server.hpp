// The loopback service's router and boot: the route table with its
// per-route body limits, the layers in their order, GET /health, and the boot
// that builds the application state and serves on the handed-over listener.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "backend/core/runtime_env.hpp"
#include "backend/core/state.hpp"
#include "backend/mod.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"
#include "platform/tcp_listener.hpp"

namespace orv {

// The router-wide request-body limit (8 MiB).
inline constexpr std::size_t kRouterBodyLimit = 8u * 1024 * 1024;

// One row of the body-limit table: `method` on `pattern` reads at most `bytes`.
struct BodyLimitRule {
  std::string_view method;
  std::string_view pattern;
  std::size_t bytes;
};

// Every route-level limit, whether or not its route group is mounted yet; a
// group that mounts later gets its limits without further change.
std::span<const BodyLimitRule> body_limit_table();

// A group of routes mounted together, in mount order.
struct RouteGroup {
  std::string_view name;
  void (*mount)(http::Router& router, const AppStateHandle& state);
};
std::span<const RouteGroup> route_groups();

// Takes the application state. Returns the router: every route group in
// order, the fallback, then the layers (storage guard, local auth, route
// statistics, the 8 MiB default limit, CORS for local page origins, and the
// Host/Origin guard outermost). Cannot fail.
std::shared_ptr<http::Router> build_router(const AppStateHandle& state);

// Takes the runtime environment and the bound listener. Registers the
// listener, builds the application state and the router, and serves until
// serving fails; returns that error (never success in normal operation).
// With `sidecar`, the steps up to the first start-up stage run at once and
// the rest (background tasks, router, "local_backend_ready", serving) after
// the hand-off gives the sidecar's port, which replaces env's; a withdrawn
// port ends the boot with kSidecarPortWithdrawn, the listener closed unserved.
Task<Result<void>> backend_server_boot(RuntimeEnv env, TcpListener listener,
                                       std::shared_ptr<SidecarPortHandOff> sidecar = nullptr);

}  // namespace orv
