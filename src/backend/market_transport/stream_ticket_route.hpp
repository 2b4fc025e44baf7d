// The page's stream-ticket route (POST /api/market/stream-ticket): checks the
// request, posts a ticket request with the session's bearer to the account
// service (3 s), and relays the service's JSON object to the page. For the
// overseas relay combination (route "gz-relay", channel "http", market
// "overseas") a successful ticket with a relay reservation is also stored in
// the relay authorization table, where the overseas history fetch finds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/market_transport/stream_ticket_cache.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"
#include "platform/outbound_http.hpp"

namespace orv {
struct AppState;
}

namespace orv::market_transport {

// The route's body; absent and null optional members are both none.
struct StreamTicketRequest {
  std::string market;
  std::optional<std::string> route_id;
  std::optional<std::string> service_key;
  std::optional<std::string> channel;
  std::optional<std::string> reason;
  std::optional<std::string> relay_reservation;
  std::optional<bool> shared_socket;
  std::optional<std::string> instrument_id;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> capabilities;
};

// The ticket body sent to the account service: market, instrument_id,
// purpose and capabilities always; the six transport members only when a
// transport setting differs from its default. JSON text.
std::string stream_ticket_body(const StreamTicketRequest& request);

// base (trailing "/" removed) + "/account/market-stream-ticket", or
// "market_auth_endpoint_invalid" when that is not an absolute URL.
Result<std::string> stream_ticket_url(std::string_view base);

// The relay of a ticket answer: status (502 outside 100..999), a declared or
// read body above 262,144 bytes (502 "market_bridge_response_too_large" /
// "market_bridge_response_read_failed"), a JSON object (else 502
// "market_bridge_invalid_json"); with a context and a 2xx status the relay
// authorization is stored first. `read_failed` is true when the body could
// not be read whole.
Task<http::Response> read_stream_ticket_reply(AppState& state, int status,
                                              std::optional<uint64_t> declared_length, const std::string& body,
                                              bool read_failed, const std::optional<StreamTicketContext>& context);

// The route's handler after the body was decoded.
Task<http::Response> stream_ticket_handler(AppState& state, StreamTicketRequest request);

}  // namespace orv::market_transport
