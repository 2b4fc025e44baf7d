// The /history source of exchange futures that the market router describes
// by plans: first a plan made locally from the installed signed authority and
// executed against the history CDN under the market lease (client_v2), then,
// when that cannot serve, the router's descriptor plan executed locally.
//
// Every reply is HTTP 200 with a JSON body and the engine header
// `x-orvanta-history-engine` ("client-v2-local-history" or
// "market-router-futures-history"); the page reads the outcome from `s`.
// Replies after the router's plan was read, and client_v2 replies, carry the
// CDN tally and path diagnostics at the top level of the body.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "backend/core/state.hpp"
#include "backend/history/history_query.hpp"
#include "json_reader.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
class RequestBuilder;
}

namespace orv::market_transport {

// The futures authority bootstrap as the descriptor route runs it: nothing on
// success, else its failure text. Empty: the bootstrap is not available and
// the client_v2 attempt fails with "futures_authority_bootstrap_unavailable".
using DescriptorRouteBootstrap = std::function<Task<std::optional<std::string>>(AppState&)>;

// Process-wide bootstrap runner of the route (set once at boot to the futures
// authority bootstrap; tests set theirs).
void set_descriptor_route_bootstrap(DescriptorRouteBootstrap runner);

// Sets "Authorization: Bearer <token>" on a market-router request; returns it.
RequestBuilder& with_bearer_token(RequestBuilder& request, const std::string& token);

// The error body of a non-2xx descriptor reply: {"detail","errmsg","s":"error"},
// the router's `code` mapped when known, else the status.
std::string router_error_code_map(std::optional<cme::JsonRef> body, int status);

// Serves one GET /history request of a descriptor-served futures symbol
// (already resolved in `query`); `started` is the request's start instant,
// used for the request log line; when `abandoned` fires, the plan's object
// fetches under way are canceled. Never fails: every outcome is a 200 reply.
Task<http::Response> futures_descriptor_history(AppState& state, const history::HistoryQuery& query,
                                                std::chrono::steady_clock::time_point started,
                                                std::shared_ptr<http::AbandonSignal> abandoned = {});

}  // namespace orv::market_transport
