// Readers of the JSON bodies of the transport and stream-ticket routes, with
// the framework's rejections: 400 when the text is not JSON, 422 when it does
// not fit the record (a required member missing, a member of the wrong type,
// a member given twice). Members the records do not name are ignored; null
// counts as absent for optional members.
#pragma once

#include <expected>
#include <string_view>

#include "backend/market_transport/stream_ticket_route.hpp"
#include "backend/market_transport/transport_routes.hpp"
#include "platform/http_message.hpp"

namespace orv::market_transport {

std::expected<ConnectivityRequest, http::Response> read_connectivity_request(std::string_view body);
// The probe is a record of six members: an object by names, or an array of
// the six values in order (`reservation` included, null for none).
std::expected<ProbeRequest, http::Response> read_probe_request(std::string_view body);
// `epoch` must be a non-negative JSON integer within 64 bits (422 otherwise).
std::expected<CancelRequest, http::Response> read_cancel_request(std::string_view body);
std::expected<StreamTicketRequest, http::Response> read_stream_ticket_request(std::string_view body);

}  // namespace orv::market_transport
