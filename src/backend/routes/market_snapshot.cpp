#include "backend/routes/market_snapshot.hpp"

#include "backend/core/proxy.hpp"

namespace orv {

void mount_market_snapshot(http::Router& router, const AppStateHandle& state) {
  router.route("/market/snapshot/status", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    http::Response reply = co_await proxy_sidecar_get_background(*state, std::string(request.path_and_query()));
    reply.headers.set("x-orvanta-market-snapshot-engine", "python-snapshot-sidecar");
    co_return reply;
  });
  auto control = [state](http::Request& request) -> Task<http::Response> {
    http::Response reply = co_await proxy_incoming_request(*state, request);
    reply.headers.set("x-orvanta-market-snapshot-control-engine", "python-snapshot-control-sidecar");
    co_return reply;
  };
  router.route("/market/snapshot/start", {"POST"}, control);
  router.route("/market/snapshot/stop", {"POST"}, control);
}

}  // namespace orv
