/*
 * Binds the Pine and editor-picks URLs to their handlers in the indicators code. The handlers
 * share one signature, so a small adapter can turn any of them into a router handler that carries
 * the application state; bodies and parameters are left to them.
 */
#include "backend/routes/pine.hpp"

#include "backend/indicators/pine_routes.hpp"

namespace orv {

namespace {

using PineHandler = Task<http::Response> (*)(AppStateHandle, http::Request&);

// The state handle is captured by value and handed over anew for each request, so the route does
// not depend on the caller's reference after mounting.
http::Handler pine_route(const AppStateHandle& state, PineHandler handler) {
  return [state, handler](http::Request& req) -> Task<http::Response> { co_return co_await handler(state, req); };
}

}  // namespace

void mount_pine(http::Router& router, const AppStateHandle& state) {
  router.route("/pine/compile", {"POST"}, pine_route(state, &indicators::pine_compile_handler));
  router.route("/pine/chart-links/:id/compile", {"POST"}, pine_route(state, &indicators::chart_link_compile_handler));
  router.route("/editor_picks", {"GET"}, pine_route(state, &indicators::editor_picks_handler));
  router.route("/editor_picks/:indicator_id/compile", {"POST"},
               pine_route(state, &indicators::editor_pick_compile_handler));
  router.route("/pine/health", {"GET"}, pine_route(state, &indicators::pine_health_handler));
  router.route("/pine/usage", {"GET"}, pine_route(state, &indicators::pine_usage_get_handler));
  router.route("/pine/usage", {"POST"}, pine_route(state, &indicators::pine_usage_post_handler));
}

}  // namespace orv
