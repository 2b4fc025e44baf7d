/*
 * Exposes the transport connectivity, probe and cancel operations as JSON POST routes. Each
 * handler reads the body, decodes it into the request type of its operation and only then calls
 * that operation. A failure in either of the first two steps is already a finished reply and is
 * returned as it stands, so an operation sees decoded input only.
 */
#include "backend/routes/native_transport.hpp"

#include "backend/market_transport/transport_bodies.hpp"
#include "backend/market_transport/transport_routes.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_native_transport(http::Router& router, const AppStateHandle& state) {
  namespace mt = market_transport;
  router.route("/api/market/transport-connectivity", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto decoded = mt::read_connectivity_request(*body);
    if (!decoded) co_return std::move(decoded.error());
    co_return co_await mt::transport_connectivity(*state, *decoded);
  });
  router.route("/api/market/transport-probe", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto decoded = mt::read_probe_request(*body);
    if (!decoded) co_return std::move(decoded.error());
    co_return co_await mt::transport_probe(*state, *decoded);
  });
  router.route("/api/market/transport-cancel", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto decoded = mt::read_cancel_request(*body);
    if (!decoded) co_return std::move(decoded.error());
    // Cancelling yields its response directly, with no co_await, while the connectivity and probe
    // operations are tasks to be awaited.
    co_return mt::transport_cancel(*state, *decoded);
  });
}

}  // namespace orv
