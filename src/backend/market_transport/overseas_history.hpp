// The overseas history gateway: bar history of US equities and foreign
// exchange from the maker's overseas gateway.
//
// One fetch resolves the gateway's history URL (the registry's relay base for
// the relay route, else the market router's capabilities document), obtains a
// market-stream ticket beside it, sends one GET with the ticket as bearer and
// expands a compact reply. It starts over once after a 401 (new token and
// ticket) and once after a compact reply that does not decode while the
// compact form was asked for (then without asking for it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/market_transport/compact_history.hpp"
#include "backend/market_transport/stream_ticket.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
namespace http {
class Headers;
}
namespace history {
struct HistoryQuery;
}
}  // namespace orv

namespace orv::market_transport {

// The page's transport envelope (request headers x-ov-transport-*), checked by
// the hand-off.
struct TransportEnvelope {
  std::string route;    // "gz-relay" or "hk-direct"
  std::string service;  // "us-equity" or "fx"
  std::string owner;    // transport token
  uint64_t epoch = 0;
  uint64_t profile = 0;
  std::chrono::milliseconds budget{0};  // 1 .. 90,000 ms
  std::optional<std::string> relay_reservation;
};

struct OverseasFetchOptions {
  bool compact = false;  // ask for the compact form (request_class "pine_...")
  bool relay = false;    // the envelope's route is "gz-relay"
  std::optional<std::string> session;  // the request's "session" query value
  // Set to true to abandon a running gateway request.
  const std::atomic<bool>* cancel = nullptr;
};

// Takes the state, the envelope (none: the direct route with the "us-equity"
// or "fx" service of the symbol), the query, the page's headers, the options
// and the outcome to fill; yields the reply to send or an error code: the
// account codes, "transport_registry_invalid", "overseas_route_network",
// "overseas_route_http", "overseas_route_json", the ticket codes,
// "overseas_history_route_missing", "overseas_history_route_invalid",
// "overseas_ticket_missing", "overseas_transport_reservation_missing",
// "overseas_history_connect_<class>", "overseas_history_timeout",
// "overseas_history_network", "overseas_history_http", "overseas_history_json",
// "account_session_changed", "overseas_history_compact_invalid", and
// "overseas_history_canceled" when `options.cancel` ended the expansion of a
// reply (the exchange and the expansion run on the outbound pool).
Task<Result<ExpandedHistoryReply>> fetch_overseas_history(AppState& state, std::optional<TransportEnvelope> envelope,
                                                          const history::HistoryQuery& query,
                                                          const http::Headers& page_headers,
                                                          OverseasFetchOptions options, TransportOutcome& outcome);

// Whether a gateway history URL has the required form: https, a host, no
// explicit port, no user name or password, no query, path "/overseas/v1/history".
bool overseas_history_url_acceptable(std::string_view url);

}  // namespace orv::market_transport
