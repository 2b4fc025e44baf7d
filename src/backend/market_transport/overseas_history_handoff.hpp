// The overseas hand-off of GET /history: US equities ("equity:<venue>:<ticker>")
// and foreign exchange ("forex:OTC:<pair>") go to the overseas gateway.
//
// Reads and checks the page's transport envelope (x-ov-transport-* headers),
// registers a transport reservation for its owner, runs the gateway fetch
// under the envelope's budget and the reservation's cancellation, releases the
// reservation on every outcome (also when the connection is dropped), logs one
// request line and answers with the engine header and the transport-failure
// headers that tell the page how the fetch failed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/market_transport/overseas_history.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::market_transport {

inline constexpr std::string_view kOverseasHistoryEngine = "overseas-inproc-gateway";

// The envelope of the request headers. None when `x-ov-transport-route` is
// absent or holds characters other than visible ASCII and tab; otherwise the
// envelope, or the 400 refusal {"errmsg":"overseas_transport_envelope_invalid"}
// or {"errmsg":"overseas_transport_reservation_invalid"} (gz-relay without a
// reservation of 43 letters, digits, "-" or "_"). `symbol` is the resolved
// symbol, which decides the expected service ("fx" for "forex:OTC:...").
std::expected<std::optional<TransportEnvelope>, http::Response> read_transport_envelope(const http::Headers& headers,
                                                                                         std::string_view symbol);

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_relay_reservation(std::string_view text);

// The transport-failure headers of an error code: ("network", class) for
// "overseas_history_connect_<class>" of the four known classes, ("network",
// none) for "overseas_history_network", ("timeout", none) for
// "overseas_history_timeout", ("none", none) otherwise.
std::pair<std::string_view, std::optional<std::string_view>> overseas_transport_failure(std::string_view code);

// Serves one overseas GET /history request: `query` is the parsed query with
// the resolved symbol, `headers` the page's request headers, `started` the
// route's start on `monotonic_now`'s clock, `session` the internal query's
// "session" value. Always a complete reply.
Task<http::Response> overseas_history_handoff(AppState& state, const history::HistoryQuery& query,
                                              const http::Headers& headers,
                                              std::chrono::steady_clock::time_point started,
                                              std::optional<std::string> session,
                                              std::function<std::chrono::steady_clock::time_point()> monotonic_now);

}  // namespace orv::market_transport
