/*
 * Obtains a ticket by one of two flows that market_stream_ticket picks from the route id, and
 * sorts failed connections into named classes. Both flows first try an entry held in AppState
 * under that entry's lock and bound to account, generation and access token, then fall back to a
 * POST through the account module. The history flow writes its reply back to the shared slot; the
 * relay flow only reads or removes table entries. HTTP and JSON failures become error codes, while
 * a reply lacking a ticket is passed on to the caller.
 */
#include "backend/market_transport/stream_ticket.hpp"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/account/account_network.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/connection_evidence.hpp"
#include "backend/core/state.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "platform/outbound_http.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

namespace {

// Upper bound on how long a reply is kept, whatever lease it states. Together with the margin
// below, a stated lease of 1200 s counts as 900 s and is reused for just under 870 s from the
// request's start; a lease of 30 s or less is never reused.
constexpr auto kStreamTicketLeaseCap = std::chrono::seconds(900);
constexpr auto kStreamTicketHistoryMargin = std::chrono::seconds(30);
constexpr auto kStreamTicketRelayMargin = std::chrono::seconds(2);
constexpr int kStreamTicketCurlCouldntConnect = 7;  // CURLE_COULDNT_CONNECT

// The text goes through "%s", so a percent sign in it is printed and not read as a format.
void stream_ticket_stderr(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

// Reads each member leniently: one that is absent or of the wrong type becomes an empty optional,
// or false for the permit flag, and never an error. A body that is not an object leaves all of
// them empty but is still kept as text.
TicketDocument stream_ticket_document(const nlohmann::json& body) {
  TicketDocument out;
  if (body.is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = body.find(key);
      if (it == body.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto unsigned_member = [&](const char* key) -> std::optional<uint64_t> {
      auto it = body.find(key);
      // A negative or fractional number fails this test and counts as absent, so the later lease
      // arithmetic never sees a converted negative.
      if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<uint64_t>();
    };
    out.ticket = text("ticket");
    out.relay_reservation = text("relay_reservation");
    auto permit = body.find("relay_permit_v1");
    out.relay_permit_v1 = permit != body.end() && permit->is_boolean() && permit->get<bool>();
    out.lease_seconds = unsigned_member("lease_seconds");
    out.expires_in = unsigned_member("expires_in");
  }
  // This is the parsed value serialised again, so spacing and member order may differ from the
  // text that was received.
  out.body = body.dump();
  return out;
}

// Keeps the member in the request as an explicit JSON null when there is no value.
nlohmann::json stream_ticket_optional(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

Task<Result<TicketDocument>> stream_ticket_history_flow(AppState& state, const std::string& access_token,
                                                        const std::string& instrument_id) {
  auto identity = account::account_session_identity(state);
  if (!identity) co_return std::unexpected(identity.error());
  TaskClock& clock = transport_clock(transport_limits(state));
  HistoryTicketCache& cache = *state.history_ticket_cache;
  // Held until the coroutine ends, across the network request too. Callers that arrive meanwhile
  // wait here and then find the fresh entry instead of sending requests of their own.
  auto permit = co_await cache.lock.lock();
  // Checked after the wait, since the session may have changed while this caller was queued. An
  // error ends the call; a plain false only rules out the cached entry, and the request still goes
  // ahead.
  auto unchanged = account::account_session_unchanged(state, *identity, access_token);
  if (!unchanged) co_return std::unexpected(unchanged.error());
  // The instrument id is not compared, so a ticket requested for one instrument also serves the
  // others in the same session.
  if (cache.entry && *unchanged && cache.entry->generation == identity->generation &&
      cache.entry->account_id == identity->account_id && cache.entry->access_token == access_token &&
      clock.now() + kStreamTicketHistoryMargin < cache.entry->expires_at) {
    stream_ticket_stderr("overseas_history_authorization reused=true");
    co_return cache.entry->reply;
  }
  // Taken before the request, so time spent on the network counts against the lease and the entry
  // cannot outlast it by the length of the round trip.
  const auto start = clock.now();
  stream_ticket_stderr("overseas_history_authorization reused=false");
  account::AccountRequest request;
  request.method = "POST";
  request.path = "/account/market-stream-ticket";
  request.bearer = access_token;
  request.body = nlohmann::json{{"market", "overseas"},
                                {"purpose", "connect"},
                                {"instrument_id", instrument_id},
                                {"capabilities", nlohmann::json::array({"overseas_multiplex_v1"})}};
  auto exchange = co_await account::execute_account_request(state, std::move(request));
  if (!exchange) co_return fail("overseas_ticket_network", "the ticket request failed");
  if (exchange->status < 200 || exchange->status > 299) co_return fail("overseas_ticket_http", "ticket refused");
  if (exchange->invalid_json) co_return fail("overseas_ticket_json", "the ticket reply is not JSON");
  TicketDocument reply = stream_ticket_document(exchange->body);
  // A reply without a usable ticket is returned but not stored, so the next caller asks again.
  if (reply.ticket && !reply.ticket->empty()) {
    // The session may have changed during the request. In that case this caller still gets its
    // reply, but the slot keeps its former content.
    auto still = account::account_session_unchanged(state, *identity, access_token);
    if (!still) co_return std::unexpected(still.error());
    if (*still) {
      // The minimum is taken on unsigned 64-bit values before the conversion to seconds, so a huge
      // lease cannot overflow. A missing lease counts as 0 and gives an entry that is already too
      // old to reuse.
      auto lease = std::chrono::seconds(std::min<uint64_t>(reply.lease_seconds.value_or(0),
                                                           static_cast<uint64_t>(kStreamTicketLeaseCap.count())));
      cache.entry = HistoryTicketEntry{identity->account_id, identity->generation, access_token, start + lease, reply};
    }
  }
  co_return reply;
}

Task<Result<TicketDocument>> stream_ticket_relay_flow(AppState& state, const TicketRoute& route,
                                                      const account::AccountSessionIdentity& identity,
                                                      const std::string& access_token,
                                                      const std::string& instrument_id, TransportOutcome* slot) {
  TaskClock& clock = transport_clock(transport_limits(state));
  RelayAuthorizationTable& table = *state.relay_authorization_table;
  // A missing reservation is looked up as an empty one. It matches nothing put in by
  // store_relay_authorization, which accepts only reservations of 43 characters.
  const std::string key = relay_authorization_key(route.service_key, route.relay_reservation.value_or(""));
  // Filled inside the block below, so that the table lock is released before any network request
  // and a slow relay request does not hold up other users of the table.
  std::optional<TicketDocument> reused;
  {
    auto guard = co_await table.lock.lock();
    auto it = table.entries.find(key);
    if (it != table.entries.end() && it->second.account_id == identity.account_id &&
        it->second.generation == identity.generation && it->second.access_token == access_token &&
        clock.now() + kStreamTicketRelayMargin < it->second.expires_at) {
      auto unchanged = account::account_session_unchanged(state, identity, access_token);
      if (!unchanged) co_return std::unexpected(unchanged.error());
      if (*unchanged) {
        // Copied before the erase, which invalidates the iterator. Both happen under the lock, so
        // two callers cannot take the same single-use authorization.
        reused = it->second.reply;
        // Without the permit flag an authorization serves one fetch only.
        if (!reused->relay_permit_v1) table.entries.erase(it);
      }
    }
  }
  if (reused) {
    stream_ticket_stderr("overseas_relay_authorization reused=true");
    co_return std::move(*reused);
  }
  stream_ticket_stderr("overseas_relay_authorization reused=false");
  account::AccountRequest request;
  request.method = "POST";
  request.path = "/account/market-stream-ticket";
  request.bearer = access_token;
  request.body = nlohmann::json{{"market", "overseas"},
                                {"purpose", "connect"},
                                {"instrument_id", instrument_id},
                                {"route_id", "gz-relay"},
                                {"service_key", route.service_key},
                                {"channel", "http"},
                                {"reason", "http_transport_failure"},
                                {"relay_reservation", stream_ticket_optional(route.relay_reservation)}};
  auto exchange = co_await account::execute_account_request(state, std::move(request));
  if (!exchange) co_return fail("overseas_ticket_network", "the relay ticket request failed");
  // Recorded before the status check, so that a 429 or 503 reaches the slot although the call then
  // fails. A reused authorization or a network failure leaves the slot as it was, and a null slot
  // is allowed.
  if (slot) slot->record(exchange->status, exchange->retry_after);
  if (exchange->status < 200 || exchange->status > 299) co_return fail("overseas_ticket_http", "ticket refused");
  if (exchange->invalid_json) co_return fail("overseas_ticket_json", "the ticket reply is not JSON");
  co_return stream_ticket_document(exchange->body);
}

}  // namespace

void TransportOutcome::record(int answer_status, std::optional<uint64_t> retry_after_secs) {
  // Cleared first so that nothing from an earlier answer survives: a 429 followed by a 200 leaves
  // both members empty.
  status.reset();
  retry_after.reset();
  if (answer_status != 429 && answer_status != 503) return;
  status = answer_status;
  if (retry_after_secs) retry_after = std::to_string(*retry_after_secs);
}

Task<Result<TicketDocument>> market_stream_ticket(AppState& state, TicketRoute route,
                                                  account::AccountSessionIdentity identity,
                                                  std::string access_token, std::string instrument_id,
                                                  TransportOutcome* status_slot) {
  // The flows take references to this coroutine's parameters. Awaiting them here keeps those
  // parameters alive until the flow is done; handing back the inner task unawaited would leave the
  // references dangling.
  if (route.route_id && *route.route_id == "gz-relay")
    co_return co_await stream_ticket_relay_flow(state, route, identity, access_token, instrument_id, status_slot);
  // The history flow reads the current session identity itself, so the identity and the status
  // slot passed in play no part on this path.
  co_return co_await stream_ticket_history_flow(state, access_token, instrument_id);
}

// The order of the tests decides the result: name failures come first, then time-outs, and the
// socket error is consulted only for a failed connect.
std::optional<std::string> classify_connect_error(const Error& error, const net::TransferFailure& failure) {
  // A name the client refuses as reserved, or a failed lookup through the
  // client's resolver, which carries the resolver's code.
  if (failure.name_not_found) return std::string("dns_name_not_found");
  if (auto code = dns_failure_code(error)) {
    if (dns_code_is_no_such_name(*code)) return std::string("dns_name_not_found");
    // A resolver failure of another kind ends here without a class, so it is never judged by the
    // socket error.
    return std::nullopt;
  }
  if (failure.timed_out) return std::nullopt;
  if (failure.curl_code != kStreamTicketCurlCouldntConnect) return std::nullopt;
  switch (failure.os_errno) {
    case ECONNREFUSED:
      return std::string("connection_refused");
    case ENETUNREACH:
      return std::string("network_unreachable");
    case EHOSTUNREACH:
      return std::string("host_unreachable");
    default:
      return std::nullopt;
  }
}

}  // namespace orv::market_transport
