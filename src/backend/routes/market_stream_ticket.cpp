/*
 * Turns a stream-ticket POST into a call on the market transport code. The JSON body is read, then
 * decoded, and either step can end the request with its own ready-made error reply before the
 * ticket handler runs.
 */
#include "backend/routes/market_stream_ticket.hpp"

#include "backend/market_transport/stream_ticket_route.hpp"
#include "backend/market_transport/transport_bodies.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_market_stream_ticket(http::Router& router, const AppStateHandle& state) {
  router.route("/api/market/stream-ticket", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto decoded = market_transport::read_stream_ticket_request(*body);
    if (!decoded) co_return std::move(decoded.error());
    co_return co_await market_transport::stream_ticket_handler(*state, *decoded);
  });
}

}  // namespace orv
