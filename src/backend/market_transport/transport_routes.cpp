/*
 * Answers the connectivity check, the probe and the cancel of the overseas transport. The
 * connectivity check reports its findings in a 200 body with a state and a reason, keeping 400 for
 * a malformed request, while the probe turns failures into 400 or 502 with a code and a cause.
 * Both take their target from the transport registry and send through a lazily built client; a
 * probe over the relay first obtains a ticket from the account service. The cancel acts on the
 * process-wide reservation table.
 */
#include "backend/market_transport/transport_routes.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/account/account_refresh.hpp"
#include "backend/core/connection_evidence.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market_transport/stream_ticket.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/market_transport/transport_registry.hpp"
#include "backend/market_transport/transport_reservations.hpp"
#include "platform/ascii_text.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

namespace {

using nlohmann::json;

constexpr size_t kTransportProbeBodyLimit = 1024;

http::Response transport_routes_reply(unsigned status, const json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = body.dump();
  return reply;
}

// Without a cause the member is left out of the body altogether, not sent as null.
http::Response transport_routes_error(unsigned status, std::string_view code, std::optional<std::string_view> cause = {}) {
  json body = {{"s", "error"}, {"code", std::string(code)}};
  if (cause) body["cause"] = std::string(*cause);
  return transport_routes_reply(status, body);
}

json transport_routes_elapsed(TaskClock::time_point start, TaskClock::time_point end) {
  // Fractions are kept, so 1500 microseconds give 1.5. JSON has no form for infinity or NaN, hence
  // the null.
  double ms = std::chrono::duration<double, std::milli>(end - start).count();
  return std::isfinite(ms) ? json(ms) : json(nullptr);
}

// Guards the resolver override below; both its reader and its setter take this lock first.
std::mutex& transport_routes_resolver_mutex() {
  static std::mutex m;
  return m;
}

net::HostResolver& transport_routes_resolver_override() {
  static net::HostResolver r;
  return r;
}

Result<std::vector<net::ResolvedAddress>> transport_routes_resolve(const std::string& host) {
  net::HostResolver hook;
  {
    std::lock_guard lock(transport_routes_resolver_mutex());
    // The hook is copied under the lock and called after it, so a slow lookup does not hold up the
    // setter, and replacing the override does not destroy a hook that is running.
    hook = transport_routes_resolver_override();
  }
  if (hook) return hook(host);
  return dns_diagnostic(host);
}

// The two lazily built clients of these routes; a client that cannot be built
// keeps its error for every later call.
const Result<std::shared_ptr<HttpClientHolder>>& connectivity_http_client() {
  static const Result<std::shared_ptr<HttpClientHolder>> holder = HttpClientHolder::create([] {
    net::ClientBuilder b = fresh_client_builder();
    // A followed redirect or a silent retry would make the result speak for more than the one
    // exchange being judged.
    b.follow_redirects = false;
    b.auto_retry = false;
    b.resolver = transport_routes_resolve;
    return b;
  });
  return holder;
}

const Result<std::shared_ptr<HttpClientHolder>>& native_probe_http_client() {
  static const Result<std::shared_ptr<HttpClientHolder>> holder = HttpClientHolder::create([] {
    net::ClientBuilder b = fresh_client_builder();
    // With redirects off a 3xx remains the final answer and is reported as an upstream status, and
    // the ticket headers are not carried to another location.
    b.follow_redirects = false;
    return b;
  });
  return holder;
}

AsyncSemaphore& transport_diagnostic_gate() {
  // Four connectivity checks may run at once. The gate is never deleted, so a permit given back
  // during process exit still finds it.
  static AsyncSemaphore* const gate = new AsyncSemaphore(4);
  return *gate;
}

// Proxy settings of the environment that make a direct path unprovable.
bool transport_environment_proxy_set() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    auto v = env::get(name);
    // A variable that is set but empty does not count. NO_PROXY alone is enough for a true result.
    if (v && !v->empty()) return true;
  }
  return false;
}

// The system proxy source of this platform is the environment checked above:
// it has no automatic-configuration or SOCKS switches of its own to refuse.
bool transport_system_proxy_unprovable() { return false; }

json transport_connectivity_body(const ConnectivityRequest& request, std::string_view state_word,
                                 std::string_view reason, TaskClock::time_point start, TaskClock& clock) {
  // Service and nonce are echoed so that the caller can match the answer to its question. The
  // elapsed time is read as the body is built, so it covers all the work done since `start`.
  return {{"s", "ok"},
          {"service", request.service},
          {"nonce", request.nonce},
          {"state", std::string(state_word)},
          {"reason", std::string(reason)},
          {"elapsed_ms", transport_routes_elapsed(start, clock.now())}};
}

// The relay ticket of a probe: (ticket, relay reservation), or nothing.
Task<std::optional<std::pair<std::string, std::string>>> transport_probe_ticket(AppState& state,
                                                                                const ProbeRequest& request) {
  // `request` is a reference, so the caller must keep it alive across the awaits; the probe does,
  // holding it by value in its own coroutine. The caller gives one and the same authorization
  // error for an empty result, whatever step produced it.
  auto token = co_await account::account_access_token(state);
  if (!token) co_return std::nullopt;
  std::string base = state.endpoints.auth_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes were removed above, so a base with or without one gives the same URL.
  const std::string url = base + "/account/market-stream-ticket";
  // The bearer never travels in the clear to a remote host.
  if (!url.starts_with("https://") && !url_is_loopback(url)) co_return std::nullopt;
  // Only the instrument, the service and the reservation come from the request. An absent
  // reservation is sent as an explicit null.
  json body = {{"market", "overseas"},
               {"purpose", "connect"},
               {"instrument_id", request.instrument_id},
               {"route_id", "gz-relay"},
               {"service_key", request.service},
               {"channel", "http"},
               {"reason", "http_transport_failure"},
               {"relay_reservation", request.reservation ? json(*request.reservation) : json(nullptr)}};
  RequestBuilder post = shared_client_request_str(*state.backend_client, "POST", url);
  post.header("Authorization", "Bearer " + *token).header("Content-Type", "application/json").body(body.dump());
  post.request().total_timeout = transport_limits(state).transport_request;
  post.request().max_body_bytes = kSmallReplyCap;
  // The bearer must not follow a redirect to another location.
  post.request().follow_redirects = false;
  // Starts as a failure, so it cannot be taken for an answer before the send has assigned it.
  Result<net::HttpResponse> answer = fail("send_failed");
  // The lambda works on this coroutine's locals by reference, so the task must be finished when
  // the await returns.
  co_await run_outbound([&] { answer = post.send(); });
  // Only the account service's own success carries a ticket; a 3xx is none.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  json reply = parse_json_or_discarded(answer->body);
  if (reply.is_discarded() || !reply.is_object()) co_return std::nullopt;
  auto ticket = reply.find("ticket");
  auto reservation = reply.find("relay_reservation");
  if (ticket == reply.end() || !ticket->is_string() || reservation == reply.end() || !reservation->is_string())
    co_return std::nullopt;
  // Both go into header values: a line break or NUL would add or cut a header.
  std::string ticket_text = ticket->get<std::string>(), reservation_text = reservation->get<std::string>();
  if (!is_header_line_safe(ticket_text) || !is_header_line_safe(reservation_text)) co_return std::nullopt;
  co_return std::make_pair(std::move(ticket_text), std::move(reservation_text));
}

}  // namespace

namespace testing {
void set_connectivity_resolver(net::HostResolver resolver) {
  // Storing an empty resolver brings back the ordinary lookup, because the hook is tested before
  // it is called.
  std::lock_guard lock(transport_routes_resolver_mutex());
  transport_routes_resolver_override() = std::move(resolver);
}
}  // namespace testing

Task<http::Response> transport_connectivity(AppState& state, ConnectivityRequest request) {
  // An unknown service or a malformed nonce is the one case answered with 400; the outcomes after
  // it are reported in a 200 body.
  auto entry = transport_registry_entry(request.service);
  if (!entry || !valid_transport_token(request.nonce))
    co_return transport_routes_error(400, "transport_connectivity_invalid");
  const TransportTimeLimits& limits = transport_limits(state);
  TaskClock& clock = transport_clock(limits);
  // Taken before the early answers, so that they can report an elapsed time too.
  const auto start = clock.now();
  if (transport_environment_proxy_set() || transport_system_proxy_unprovable())
    co_return transport_routes_reply(
        200, transport_connectivity_body(request, "unconfirmed", "transport_path_unconfirmed", start, clock));
  // try_acquire does not queue: with four checks running, a fifth is told "diagnostic_busy" at
  // once.
  auto permit = transport_diagnostic_gate().try_acquire();
  if (!permit)
    co_return transport_routes_reply(200,
                                     transport_connectivity_body(request, "unconfirmed", "diagnostic_busy", start, clock));
  // An origin setting the registry refused (not "https://host[:port]") is a
  // fault of the configuration, not of the request: nothing can be sent.
  const auto& holder = connectivity_http_client();
  if (!holder || entry->hk.empty())
    co_return transport_routes_reply(
        200, transport_connectivity_body(request, "unconfirmed", "connection_unconfirmed", start, clock));
  // The exchange, name resolution included, is a blocking task given up at
  // the check's limit; a lookup that answers later ends it unsent. Any reply
  // head proves the path: the transfer stops there, its body never read.
  struct Exchange {
    std::shared_ptr<net::HttpClient> client;
    net::HttpRequest get;
    net::ResponseSink sink;
    net::TransferFailure failure;
    Result<void> sent = fail("send_failed");
    // Both flags are atomic because the blocking task and this coroutine use them from different
    // threads.
    std::atomic<bool> head{false};
    std::atomic<bool> cancel{false};
  };
  // Owned jointly with the task. When the limit passes, this coroutine goes on while the task may
  // still be running, so the request, the sink and the flags must not live in the coroutine's
  // frame.
  auto exchange = std::make_shared<Exchange>();
  exchange->client = shared_http_client(**holder);
  exchange->get.url = entry->hk + "/transport-probe?nonce=" + percent_encode_component(request.nonce);
  exchange->get.total_timeout = limits.transport_request;
  exchange->get.failure_detail = &exchange->failure;
  exchange->get.cancel = &exchange->cancel;
  // The sink is part of the exchange, so it captures a plain pointer; a shared_ptr here would form
  // a cycle and the exchange would never be freed.
  exchange->sink.on_head = [e = exchange.get()](int, std::string_view, const std::vector<net::Header>&) {
    e->head = true;
    return false;
  };
  exchange->sink.on_data = [](std::string_view) { return false; };
  // The lambda holds its own shared_ptr, which keeps the exchange alive for as long as the task
  // needs it.
  const bool answered = co_await run_outbound_for(limits.transport_request, [exchange] {
    exchange->sent = exchange->client->send_streaming(exchange->get, exchange->sink);
  });
  std::string state_word = "unconfirmed", reason = "connection_unconfirmed";
  if (!answered) exchange->cancel = true;
  // The head is tested before `sent`, because stopping the transfer from the callback may itself
  // leave an error there. A head that arrived just as the wait ended still counts as reachable.
  if (exchange->head) {
    state_word = "reachable";
    reason = "http_response";
  } else if (answered && !exchange->sent) {
    // `sent` and `failure` are read only after the task has finished; otherwise it could still be
    // writing them. An error that cannot be classified stays "unconfirmed".
    if (auto cls = classify_connect_error(exchange->sent.error(), exchange->failure)) {
      state_word = "unreachable";
      reason = *cls;
    }
  }
  permit->release();
  co_return transport_routes_reply(200, transport_connectivity_body(request, state_word, reason, start, clock));
}

Task<http::Response> transport_probe(AppState& state, ProbeRequest request) {
  // The instrument decides which service the request has to name: "forex:OTC:EURUSD" needs "fx"
  // and anything else needs "us-equity". The registry's crypto and us-futures services are
  // therefore refused here.
  const bool fx = request.instrument_id.size() >= 10 && request.instrument_id.starts_with("forex:OTC:");
  const std::string expected = fx ? "fx" : "us-equity";
  if ((request.route != "gz-relay" && request.route != "hk-direct") || request.service != expected ||
      !valid_transport_token(request.nonce) || !valid_transport_token(request.request_id))
    co_return transport_routes_error(400, "transport_probe_invalid", "content");
  const bool relay = request.route == "gz-relay";
  auto base = transport_registry_base(request.service, relay ? "gz" : "hk");
  // Service and member were settled above, so a failure here comes from the origin setting, which
  // is why it is a 502 and not a 400.
  if (!base) co_return transport_routes_error(502, "transport_registry_invalid", "content");
  const auto& holder = native_probe_http_client();
  if (!holder) co_return transport_routes_error(502, "transport_probe_network", "network");
  RequestBuilder get = shared_client_get(**holder, *base + "/transport-probe?nonce=" +
                                                       percent_encode_component(request.nonce) + "&request_id=" +
                                                       percent_encode_component(request.request_id));
  if (relay) {
    auto ticket = co_await transport_probe_ticket(state, request);
    if (!ticket) co_return transport_routes_error(502, "transport_probe_authorization", "authority");
    get.header("Authorization", "Bearer " + ticket->first);
    get.header("x-orvanta-relay-reservation", ticket->second);
  }
  const TransportTimeLimits& limits = transport_limits(state);
  TaskClock& clock = transport_clock(limits);
  // The ticket request has a limit of its own of the same length, so with the defaults a relay
  // probe may spend up to 3 s on each.
  get.request().total_timeout = limits.transport_request;
  net::TransferFailure failure;
  get.request().failure_detail = &failure;
  // Started after the ticket exchange, so `elapsed_ms` covers the probe request alone.
  const auto start = clock.now();
  // Zero means that no response head has arrived.
  int status = 0;
  bool too_long = false;
  std::string body;
  net::ResponseSink sink;
  sink.on_head = [&](int s, std::string_view, const std::vector<net::Header>&) {
    status = s;
    return s >= 200 && s <= 299;  // the body of a refusal is not read
  };
  sink.on_data = [&](std::string_view chunk) {
    // The size is tested before appending, so the buffer never exceeds the limit: 1000 bytes held
    // and 24 more arriving are accepted, 25 more end the transfer.
    if (body.size() + chunk.size() > kTransportProbeBodyLimit) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto client = shared_http_client(**holder);
  Result<void> sent;
  co_await run_outbound([&] { sent = client->send_streaming(get.request(), sink); });
  const auto end = clock.now();
  // A refused status and an overlong body are checked before `sent`. Both end the transfer from a
  // callback, and the resulting error would otherwise be reported as a network failure.
  if (status != 0 && (status < 200 || status > 299)) {
    json out = {{"s", "error"}, {"cause", "http"}, {"code", "transport_probe_http"}, {"upstream_status", status}};
    co_return transport_routes_reply(502, out);
  }
  if (too_long) co_return transport_routes_error(502, "transport_probe_body_invalid", "content");
  if (!sent) {
    if (failure.timed_out) co_return transport_routes_error(502, "transport_probe_timeout", "timeout");
    co_return transport_routes_error(502, "transport_probe_network", "network");
  }
  // The false argument turns parse exceptions off; malformed or empty text comes back as a
  // discarded value. Any valid JSON is passed on as `source`, not only an object.
  json source = json::parse(body, nullptr, false);
  if (source.is_discarded()) co_return transport_routes_error(502, "transport_probe_body_invalid", "content");
  co_return transport_routes_reply(200, {{"s", "ok"}, {"source", source}, {"elapsed_ms", transport_routes_elapsed(start, end)}});
}

http::Response transport_cancel(AppState& state, const CancelRequest& request) {
  // Epoch 0 is refused; the table's entry() gives that number for an absent owner.
  if (!valid_transport_token(request.owner) || request.epoch == 0)
    return transport_routes_error(400, "transport_cancel_invalid");
  const TransportTimeLimits& limits = transport_limits(state);
  // The table reports nothing back, so the answer is the same whether a request was cancelled, an
  // idle entry was made or nothing changed.
  transport_reservation_table().cancel(request.owner, request.epoch, transport_clock(limits).now(),
                                       limits.reservation_life);
  return transport_routes_reply(200, {{"s", "ok"}});
}

}  // namespace orv::market_transport
