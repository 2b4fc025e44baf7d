#include "backend/routes/market_snapshot.hpp"

#include "backend/core/proxy.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_market_snapshot(http::Router& router, const AppStateHandle& state) {
  router.route("/market/snapshot/status", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    http::Response reply = co_await proxy_sidecar_get_background(*state, std::string(request.path_and_query()));
    reply.headers.set("x-orvanta-market-snapshot-engine", "python-snapshot-sidecar");
    co_return reply;
  });
  // The whole body is read first, under the service's limits: a refusal (an
  // oversized body) is answered as it comes, and nothing is forwarded.
  auto control = [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    request.body = http::buffered_body(std::move(*body));
    http::Response reply = co_await proxy_incoming_request(*state, request);
    reply.headers.set("x-orvanta-market-snapshot-control-engine", "python-snapshot-control-sidecar");
    co_return reply;
  };
  router.route("/market/snapshot/start", {"POST"}, control);
  router.route("/market/snapshot/stop", {"POST"}, control);
}

}  // namespace orv
