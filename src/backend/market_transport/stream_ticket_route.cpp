/*
 * Checks the page's ticket request, posts it to the account service under the session's bearer and
 * turns the answer into the page's reply. The handler refuses a bad market, purpose or endpoint
 * before it asks for an access token, so none of those requests reaches the service. Two sink
 * callbacks gather status, declared length and body into locals of the coroutine, which then go to
 * read_stream_ticket_reply. That function leaves the relay checks to the market bridge and stores
 * an authorization only when the handler built a context for the relay combination.
 */
#include "backend/market_transport/stream_ticket_route.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market/market_router_bridges.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "platform/ascii_text.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

namespace {

using nlohmann::json;

// One bound for the head check, the running body count and the declared-length flag. All three
// compare with >, so a reply of exactly this size passes.
constexpr size_t kStreamTicketReplyLimit = market::kMarketBridgeBodyLimit;

// An absent value becomes a JSON null, not a missing member; an empty string stays "".
json stream_ticket_optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Plain byte ranges, so no locale plays a part: "hk-futures" passes, while "a" (too short), "a_b"
// and "Overseas" fail.
bool stream_ticket_market_ok(std::string_view market) {
  if (market.size() < 2 || market.size() > 32) return false;
  for (char c : market)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::string stream_ticket_body(const StreamTicketRequest& r) {
  json body = {{"market", r.market},
               {"instrument_id", stream_ticket_optional_text(r.instrument_id)},
               {"purpose", r.purpose.value_or("connect")},
               {"capabilities", r.capabilities.value_or(std::vector<std::string>{})}};
  // An explicit default counts as unset: "hk-direct" with "ws" still gives the four-member body. A
  // service_key of "" is present, so it brings in the transport members.
  const bool defaults = (!r.route_id || *r.route_id == "hk-direct") && !r.service_key &&
                        (!r.channel || *r.channel == "ws") && !r.reason && !r.relay_reservation &&
                        !r.shared_socket.value_or(false);
  if (!defaults) {
    // One differing setting sends all six members, with the untouched ones filled from their
    // defaults.
    body["route_id"] = r.route_id.value_or("hk-direct");
    body["service_key"] = stream_ticket_optional_text(r.service_key);
    body["channel"] = r.channel.value_or("ws");
    body["reason"] = stream_ticket_optional_text(r.reason);
    body["relay_reservation"] = stream_ticket_optional_text(r.relay_reservation);
    body["shared_socket"] = r.shared_socket.value_or(false);
  }
  return body.dump();
}

Result<std::string> stream_ticket_url(std::string_view base) {
  // Every trailing slash goes, so a base ending in "//" gives the same URL as one without. An
  // empty base leaves a bare path, which has no scheme and fails the parse.
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/account/market-stream-ticket";
  if (!boost::urls::parse_absolute_uri(url)) return fail("market_auth_endpoint_invalid", "not an absolute URL");
  return url;
}

Task<http::Response> read_stream_ticket_reply(AppState& state, int status,
                                              std::optional<uint64_t> declared_length, const std::string& body,
                                              bool read_failed, const std::optional<StreamTicketContext>& context) {
  // The checks and the relayed bytes are the market bridges' own; a 2xx
  // object also stores the relay authorization before the reply goes out.
  market::MarketBridgeAnswer answer;
  // The handler has already answered the case where no head arrived.
  answer.completed = true;
  answer.status = status;
  answer.declared_too_large = declared_length && *declared_length > kStreamTicketReplyLimit;
  answer.body_complete = !read_failed;
  answer.body = body;
  bool ticket_object = false;
  // The step only sets a flag, because a plain lambda cannot await the store. Without a context no
  // step is passed, the flag stays false, and *context below is not reached.
  const market::StreamTicketStep step = [&](cme::JsonRef) { ticket_object = true; };
  http::Response reply = market::read_stream_ticket_reply(std::move(answer), context ? &step : nullptr);
  if (ticket_object) {
    // The answer got its own copy of the body, so this one is still whole after the move. A failed
    // read skips the caching and leaves the reply as it is.
    auto document = read_ticket_document(body);
    if (document)
      co_await store_relay_authorization(state, *context, *document,
                                         transport_clock(transport_limits(state)).now());
  }
  co_return reply;
}

// The request is taken by value so that the coroutine frame owns it across every suspension.
Task<http::Response> stream_ticket_handler(AppState& state, StreamTicketRequest request) {
  const std::string purpose = request.purpose.value_or("connect");
  if (!stream_ticket_market_ok(request.market)) co_return market::market_bridge_coded_reply(400, "invalid_market");
  if (purpose != "reauth" && purpose != "connect")
    co_return market::market_bridge_coded_reply(400, "invalid_stream_ticket_purpose");
  auto url = stream_ticket_url(state.endpoints.auth_api);
  if (!url) co_return market::market_bridge_coded_reply(502, "market_auth_endpoint_invalid");
  auto token = co_await account::account_access_token(state);
  if (!token) co_return account::market_account_error_reply(token.error().code);
  // The bearer never travels in the clear to a remote host.
  if (!url->starts_with("https://") && !url_is_loopback(*url))
    co_return market::market_bridge_coded_reply(502, "market_auth_endpoint_invalid");

  const TransportTimeLimits& limits = transport_limits(state);
  TaskClock& clock = transport_clock(limits);
  RequestBuilder post = shared_client_request_str(*state.backend_client, "POST", *url);
  post.header("Authorization", "Bearer " + *token)
      .header("Content-Type", "application/json")
      .body(stream_ticket_body(request));
  post.request().total_timeout = limits.transport_request;
  post.request().follow_redirects = false;  // a 3xx is the service's answer, never another origin's ticket
  // Taken before the send, so time on the wire counts against the lifetime: a 15 s authorization
  // answered after 2 s has 13 s left.
  const auto request_start = clock.now();

  // Zero stands for "no head yet" and is tested after the send.
  int status = 0;
  std::optional<uint64_t> declared;
  std::string body;
  bool too_long = false;
  net::ResponseSink sink;
  sink.on_head = [&](int s, std::string_view, const std::vector<net::Header>& headers) {
    status = s;
    for (const auto& h : headers) {
      if (!http::iequals(h.name, "content-length")) continue;
      uint64_t n = 0;
      // The whole value must be one number: "12x" or an overflowing value leaves the length
      // undeclared.
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
      if (ec == std::errc() && end == h.value.data() + h.value.size()) declared = n;
    }
    return !(declared && *declared > kStreamTicketReplyLimit);
  };
  sink.on_data = [&](std::string_view chunk) {
    // Checked before the append, so body never grows past the limit.
    if (body.size() + chunk.size() > kStreamTicketReplyLimit) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto client = shared_http_client(*state.backend_client);
  Result<void> sent;
  // The lambda and the sink hold references to locals, which live in the coroutine frame until
  // this await ends.
  co_await run_outbound([&] { sent = client->send_streaming(post.request(), sink); });
  // Only a failure before the head is a network failure; a later one keeps the service's status
  // and goes on as a failed read.
  if (status == 0) co_return market::market_bridge_coded_reply(502, "market_stream_ticket_network_failed");

  std::optional<StreamTicketContext> context;
  // Exact, case-sensitive matches; an absent optional equals none of them.
  if (request.route_id == "gz-relay" && request.channel == "http" && request.market == "overseas") {
    // The token dates from before the request, the identity from after it; the store compares both
    // with the session. With no identity nothing is cached, but the page still gets its reply.
    if (auto identity = account::account_session_identity(state))
      context = StreamTicketContext{identity->account_id, identity->generation, *token,
                                    request.service_key.value_or(""), request_start};
  }
  co_return co_await read_stream_ticket_reply(state, status, declared, body, !sent || too_long, context);
}

}  // namespace orv::market_transport
