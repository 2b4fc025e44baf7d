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

// Each body below is a record: an object by member names, or an array of its
// values in the order given.
// The connectivity check: `service`, `nonce`.
std::expected<ConnectivityRequest, http::Response> read_connectivity_request(std::string_view body);
// The probe: `service`, `route`, `instrument_id`, `nonce`, `request_id` and
// `reservation` (null for none; in the array form too).
std::expected<ProbeRequest, http::Response> read_probe_request(std::string_view body);
// The cancel: `owner`, `epoch`; the epoch must be a non-negative JSON integer
// within 64 bits (422 otherwise).
std::expected<CancelRequest, http::Response> read_cancel_request(std::string_view body);
std::expected<StreamTicketRequest, http::Response> read_stream_ticket_request(std::string_view body);

}  // namespace orv::market_transport
