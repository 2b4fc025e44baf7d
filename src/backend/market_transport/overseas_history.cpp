/*
 * Fetches one history window from the overseas gateway for the signed-in account. Each pass of the
 * fetch loop gets an access token, seeks the history URL and a ticket side by side, checks both,
 * then sends the request and expands the reply away from the request's worker. The loop goes round
 * again at most twice: once after a 401, with the cached ticket dropped, and once without the
 * compact form when a reply cannot be expanded. The relay and ticket tables belong to the shared
 * state and are changed here under their own locks.
 */
#include "backend/market_transport/overseas_history.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include "backend/account/account_network.hpp"
#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/market_transport/transport_registry.hpp"
#include "json_reader.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_message.hpp"
#include "platform/outbound_http.hpp"

namespace orv::market_transport {

namespace {

void overseas_history_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The history URL of the route document: the registry's relay base, or the
// capabilities document of the market router (abandoned once `*abandon` is set).
Task<Result<std::string>> overseas_history_route_url(AppState& state, bool relay, const std::string& service,
                                                     const std::string& symbol, const std::string& access_token,
                                                     const std::atomic<bool>* abandon) {
  // The registry gives a relay's base without a router request, so the access token and the
  // abandon flag matter only on the path below.
  if (relay) {
    auto base = transport_registry_base(service, "gz");
    if (!base) co_return std::unexpected(base.error());
    co_return *base + "/history";
  }
  const std::string base = market_router_base_url(state.endpoints);
  // Checked before the request is built, because the account's access token is sent to this host.
  if (!market_router_base_allowed(base)) co_return fail("overseas_route_network", "the market router base is refused");
  // The symbol is encoded as a single path segment; a slash or question mark in it would otherwise
  // change the path asked for.
  const std::string url = base + "/v1/market/capabilities/" + percent_encode_component(symbol);
  RequestBuilder request = market_router_request(*state.backend_client, "GET", url);
  request.header("Authorization", "Bearer " + access_token);
  request.request().total_timeout = transport_limits(state).overseas_history;
  request.request().max_body_bytes = kJsonReplyCap;
  // The flag belongs to the caller's frame and is read while the request runs, so the caller has
  // to wait for this task before leaving.
  request.request().cancel = abandon;
  Result<net::HttpResponse> answer = fail("overseas_route_network");
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the callable has finished.
  co_await run_outbound([&] { answer = request.send(); });
  if (!answer) co_return fail("overseas_route_network", "the capabilities request failed");
  if (answer->status >= 400) co_return fail("overseas_route_http", "the capabilities request was refused");
  auto doc = cme::JsonDocument::parse(answer->body, cme::JsonSource::kDocument);
  if (!doc) co_return fail("overseas_route_json", "the capabilities reply is not JSON");
  auto endpoint = doc->root().find("stream_endpoint");
  std::optional<cme::JsonRef> history_url;
  if (endpoint) history_url = endpoint->find("history_url");
  // A missing endpoint object, a missing member and a value that is not a string all give the same
  // code.
  if (!history_url || !history_url->is_string())
    co_return fail("overseas_history_route_missing", "no history URL in the route document");
  // Copied into a string of its own because the parsed document ends with this coroutine.
  co_return std::string(history_url->string_value());
}

struct RouteAndTicket {
  std::string history_url;
  TicketDocument ticket;
};

// The route document's history URL and the ticket, sought together: the first
// of the two to fail ends the wait with its code, and a capabilities request
// still out when the ticket fails is abandoned.
Task<Result<RouteAndTicket>> overseas_route_and_ticket(AppState& state, bool relay, const std::string& service,
                                                       const TicketRoute& route,
                                                       const account::AccountSessionIdentity& identity,
                                                       const std::string& token, const std::string& symbol,
                                                       TransportOutcome& outcome) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::atomic<bool> abandon_route{false};
  // Guards the first error, since both parts may report one and an exchange may finish on another
  // thread.
  std::mutex first_mutex;
  std::optional<Error> first;
  // Keeps the earliest error and ignores later ones, so the network error of an abandoned
  // capabilities request cannot hide the ticket failure that caused it.
  auto note = [&](const Error& e) {
    std::lock_guard lock(first_mutex);
    if (!first) first = e;
  };
  auto route_part = [&]() -> Task<Result<std::string>> {
    auto url = co_await overseas_history_route_url(state, relay, service, symbol, token, &abandon_route);
    if (!url) note(url.error());
    co_return url;
  };
  auto ticket_part = [&]() -> Task<Result<TicketDocument>> {
    auto ticket = co_await market_stream_ticket(state, route, identity, token, symbol, &outcome);
    if (!ticket) {
      // The ticket's error is noted before the flag is raised. In the other order, the abandoned
      // request could fail and note its own error first.
      note(ticket.error());
      abandon_route.store(true);
    }
    co_return ticket;
  };
  // Both parts hand back failures as values, not exceptions, so the operator does not cancel the
  // other part by itself; the flag is what cuts a capabilities request short.
  auto [url, ticket] = co_await (route_part() && ticket_part());
  if (first) co_return std::unexpected(*first);
  // Each failing part has noted an error, so with none noted both results hold a value and can be
  // dereferenced.
  co_return RouteAndTicket{std::move(*url), std::move(*ticket)};
}

std::string overseas_history_target(const std::string& history_url, const history::HistoryQuery& query,
                                    const std::optional<std::string>& session) {
  // The question mark is added without looking for one, so the URL must not have a query yet; the
  // caller checks this with overseas_history_url_acceptable first.
  std::string url = history_url + "?instrument_id=" + percent_encode_component(query.symbol) +
                    "&resolution=" + percent_encode_component(query.resolution) +
                    "&from=" + std::to_string(query.from) + "&to=" + std::to_string(query.to) +
                    "&countback=" + std::to_string(query.countback) +
                    "&price_mode=" + percent_encode_component(query.price_mode);
  if (session) url += "&session=" + percent_encode_component(*session);
  return url;
}

Task<void> overseas_history_drop_relay(AppState& state, const std::string& key) {
  auto guard = co_await state.relay_authorization_table->lock.lock();
  state.relay_authorization_table->entries.erase(key);
}

// Clears the cache only if it still holds the ticket that was refused. Another request may have
// stored a newer one in the meantime, and that one has to stay.
Task<void> overseas_history_drop_ticket(AppState& state, const std::string& ticket) {
  auto guard = co_await state.history_ticket_cache->lock.lock();
  auto& entry = state.history_ticket_cache->entry;
  if (entry && entry->reply.ticket == ticket) entry.reset();
}

}  // namespace

// The ticket is sent to this URL and a query is appended to it, so only one exact form is taken. A
// port is refused even when it is 443, the https default, and the absolute-URI grammar used by the
// parser leaves no room for a fragment.
bool overseas_history_url_acceptable(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme() != "https" || !u.has_authority() || u.encoded_host().empty()) return false;
  if (u.has_port() || u.has_userinfo() || u.has_query()) return false;
  // The path is compared in its encoded form, so another spelling of the same path, such as one
  // with v written as %76, is refused.
  return u.encoded_path() == "/overseas/v1/history";
}

Task<Result<ExpandedHistoryReply>> fetch_overseas_history(AppState& state, std::optional<TransportEnvelope> envelope,
                                                          const history::HistoryQuery& query,
                                                          const http::Headers& page_headers,
                                                          OverseasFetchOptions options, TransportOutcome& outcome) {
  // Taken once, before the loop, so that retries and the final check refer to the account that
  // started the request.
  auto identity = account::account_session_identity(state);
  if (!identity) co_return std::unexpected(identity.error());
  // An envelope names its service. Without one the symbol decides: a forex:OTC: prefix gives fx
  // and anything else us-equity.
  const std::string service = envelope ? envelope->service
                              : query.symbol.starts_with("forex:OTC:") ? "fx"
                                                                       : "us-equity";
  TicketRoute route;
  if (envelope) {
    route.route_id = envelope->route;
    route.relay_reservation = envelope->relay_reservation;
  }
  route.service_key = service;
  // One retry for the whole fetch: a second 401 finds this false and ends as
  // overseas_history_http.
  bool authorization_retry_left = true;
  bool compact = options.compact;
  const TransportTimeLimits& limits = transport_limits(state);

  for (;;) {
    // Asked for on each pass, so a retry works with the token that is current by then.
    auto token = co_await account::account_access_token(state);
    if (!token) co_return std::unexpected(token.error());
    auto found = co_await overseas_route_and_ticket(state, options.relay, service, route, *identity, *token,
                                                    query.symbol, outcome);
    if (!found) co_return std::unexpected(found.error());
    // These point into found, which lasts for one pass; a retry fetches the URL and ticket again.
    const std::string* route_url = &found->history_url;
    const TicketDocument* ticket = &found->ticket;
    if (!overseas_history_url_acceptable(*route_url))
      co_return fail("overseas_history_route_invalid", "the history URL is not of the required form");
    if (!ticket->ticket) co_return fail("overseas_ticket_missing", "the ticket reply has no ticket");
    // The ticket's texts become header values: a line break or NUL would add
    // or cut a header at the gateway.
    if (!is_header_line_safe(*ticket->ticket))
      co_return fail("overseas_ticket_missing", "the ticket holds CR, LF or NUL");
    if (ticket->relay_reservation && !is_header_line_safe(*ticket->relay_reservation))
      co_return fail("overseas_transport_reservation_missing", "the relay reservation holds CR, LF or NUL");

    RequestBuilder request = shared_client_get(*state.transport_client,
                                               overseas_history_target(*route_url, query, options.session));
    // The gateway is given the ticket, not the account's access token.
    request.header("Authorization", "Bearer " + *ticket->ticket);
    if (const std::string* id = page_headers.find("x-ov-transport-request"))
      request.header("x-ov-transport-request", *id);
    if (compact) request.header("x-ov-history-compact", "1");
    if (options.relay) {
      // Only a relay needs the reservation; a direct request goes ahead without one.
      if (!ticket->relay_reservation)
        co_return fail("overseas_transport_reservation_missing", "the relay ticket has no reservation");
      request.header("x-orvanta-relay-reservation", *ticket->relay_reservation);
    }
    request.request().total_timeout = limits.overseas_history;
    request.request().max_body_bytes = kJsonReplyCap;
    request.request().cancel = options.cancel;
    net::TransferFailure failure;
    // Filled in while the request is sent and read below to tell a timeout from a broken
    // connection.
    request.request().failure_detail = &failure;
    Result<net::HttpResponse> answer = fail("overseas_history_network");
    // The exchange and the expansion of a reply run off the request's worker,
    // where the transport budget's timer runs; the expansion asks the same
    // cancel flag as the exchange, which the budget sets once it is spent.
    std::optional<Result<ExpandedHistoryReply>> expanded;
    const std::atomic<bool>* cancel = options.cancel;
    co_await run_outbound([&] {
      answer = request.send();
      // For a failed exchange or a status of 400 and above, expanded stays empty. The checks below
      // return or retry in those cases before it is dereferenced.
      if (!answer || answer->status >= 400) return;
      expanded = expand_compact_history(std::move(answer->body),
                                        [cancel](uint64_t) { return cancel != nullptr && cancel->load(); });
    });
    if (!answer) {
      // The narrowest cause is tried first: a connection failure with its class, then a timeout
      // before any reply head, then the general network code.
      if (auto cls = classify_connect_error(answer.error(), failure))
        co_return fail("overseas_history_connect_" + *cls, "the gateway connection failed");
      // Once the head has come, a body that stops or breaks is a network failure.
      if (failure.timed_out && failure.head_status == 0)
        co_return fail("overseas_history_timeout", "the gateway request timed out");
      co_return fail("overseas_history_network", "the gateway request failed");
    }
    const int status = answer->status;
    // Dropped on 401 and 403 alike, and before the retry, so the next pass cannot pick up the
    // refused authorization.
    if (options.relay && (status == 401 || status == 403))
      co_await overseas_history_drop_relay(
          state, relay_authorization_key(service, envelope ? envelope->relay_reservation.value_or("") : ""));
    if (status == 401 && authorization_retry_left) {
      authorization_retry_left = false;
      // The ticket has to leave the cache before the next pass, which could otherwise be given the
      // same one again.
      co_await overseas_history_drop_ticket(state, *ticket->ticket);
      overseas_history_stderr("overseas_history_authorization refresh=unauthorized");
      continue;
    }
    // Placed after the retry, so a first 401 that is tried again is not recorded; a final status
    // is, along with its Retry-After time if it has one.
    if (options.relay) {
      std::optional<uint64_t> retry_after;
      if (auto v = answer->header("retry-after")) retry_after = account::parse_retry_after(*v);
      outcome.record(status, retry_after);
    }
    if (status >= 400) co_return fail("overseas_history_http", "the gateway refused the request");

    // Neither invalid JSON nor a cancelled expansion leads to a second request in the plain form,
    // so both end the fetch here.
    if (!*expanded && (expanded->error().code == "overseas_history_json" || expanded->error().code == kCompactCanceled))
      co_return std::unexpected(expanded->error());
    // The account may have changed while the request was out, and bars fetched under the earlier
    // session must not reach the new one. This also comes before the compact retry, so no further
    // request is made for a session that is gone.
    auto unchanged = account::account_session_unchanged(state, *identity, *token);
    if (!unchanged) co_return std::unexpected(unchanged.error());
    if (!*unchanged) co_return fail("account_session_changed", "the account session changed");
    if (!*expanded) {
      if (compact) {
        overseas_history_stderr("overseas_history_compact_retry code=" + expanded->error().code);
        // The next pass leaves out the compact header. Since this is never set back to true, a
        // second failed expansion is returned and the loop ends.
        compact = false;
        continue;
      }
      co_return std::unexpected(expanded->error());
    }
    co_return std::move(**expanded);
  }
}

}  // namespace orv::market_transport
