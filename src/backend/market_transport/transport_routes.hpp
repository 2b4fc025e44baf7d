// The native transport routes of the page: the connectivity check of a
// service's direct gateway, the probe of one concrete transport path, and the
// cancel of an overseas history request by owner and epoch.
//
// Replies: {"s":"ok",...} with 200, or {"s":"error","code":...} (with "cause"
// where an outbound step failed) with 400 for invalid requests and 502 for
// outbound failures. Bodies are decoded by the route file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"
#include "platform/outbound_http.hpp"

namespace orv {
struct AppState;
}

namespace orv::market_transport {

struct ConnectivityRequest {
  std::string service;
  std::string nonce;
};

struct ProbeRequest {
  std::string service;
  std::string route;
  std::string instrument_id;
  std::string nonce;
  std::string request_id;
  std::optional<std::string> reservation;
};

struct CancelRequest {
  std::string owner;
  uint64_t epoch = 0;
};

// POST /api/market/transport-connectivity: 400 "transport_connectivity_invalid"
// for an unknown service or a bad nonce; else 200 with "state" reachable /
// unreachable / unconfirmed and its "reason" (proxy settings in the
// environment, a busy diagnostic gate of 4 checks, any HTTP answer, a named
// connect failure, anything else).
Task<http::Response> transport_connectivity(AppState& state, ConnectivityRequest request);

// POST /api/market/transport-probe: one GET <base>/transport-probe of the
// route's gateway (the relay path after a relay ticket); the gateway's JSON
// body of at most 1024 bytes comes back as "source" with "elapsed_ms".
Task<http::Response> transport_probe(AppState& state, ProbeRequest request);

// POST /api/market/transport-cancel: 400 "transport_cancel_invalid" for a bad
// owner or epoch 0; else fires the owner's reservation of that epoch (creating
// a fired idle entry while the table holds fewer than 128) and answers
// {"s":"ok"}.
http::Response transport_cancel(AppState& state, const CancelRequest& request);

namespace testing {
// Replaces the name resolution of the connectivity client (null: the
// diagnostic system resolver).
void set_connectivity_resolver(net::HostResolver resolver);
}  // namespace testing

}  // namespace orv::market_transport
