// The overseas market-stream ticket and the connect-failure classes.
//
// market_stream_ticket obtains the credential that the overseas gateway
// accepts. History flow (every route but "gz-relay"): one multiplexed ticket
// per session, kept in the history ticket slot until 30 s before its lease
// (at most 900 s) ends; concurrent callers wait for one request. Relay flow:
// a relay authorization stored by the page's stream-ticket route is used while
// it fits (same session and token, 2 s before expiry; one without
// "relay_permit_v1" serves one fetch), else a relay ticket is requested and
// nothing is stored. Progress lines go to standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/account/account_session.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
namespace net {
struct TransferFailure;
}
}  // namespace orv

namespace orv::market_transport {

struct TicketRoute {
  std::optional<std::string> route_id;  // "gz-relay" selects the relay flow
  std::string service_key;              // "us-equity", "fx", ...
  std::optional<std::string> relay_reservation;
};

// The upstream answer the page's reply carries over (relay route): for a
// status of 429 or 503, that status and the Retry-After value in seconds (none
// when absent or unreadable); any other answer clears it. Written by the relay
// ticket request and by the gateway's answer.
struct TransportOutcome {
  std::optional<int> status;
  std::optional<std::string> retry_after;

  void record(int answer_status, std::optional<uint64_t> retry_after_secs);
};

// Takes (by value: the call may outlive its caller's temporaries) the state, the route, the caller's session identity (relay flow), the
// access token, the instrument id and the status slot; yields the ticket
// reply or an error code: the session errors, "overseas_ticket_network",
// "overseas_ticket_http", "overseas_ticket_json". A reply without a usable
// "ticket" is not an error here.
Task<Result<TicketDocument>> market_stream_ticket(AppState& state, TicketRoute route,
                                                  account::AccountSessionIdentity identity,
                                                  std::string access_token, std::string instrument_id,
                                                  TransportOutcome* status_slot);

// The connection-failure class of a failed request, judged by meaning: a
// reserved name or a resolver "no such name" gives "dns_name_not_found"; a connect failure whose
// socket error is ECONNREFUSED, ENETUNREACH or EHOSTUNREACH gives
// "connection_refused", "network_unreachable" or "host_unreachable"; time-outs,
// failures after the connection was made and everything else give none.
std::optional<std::string> classify_connect_error(const Error& error, const net::TransferFailure& failure);

}  // namespace orv::market_transport
