/*
 * Talks to a TDX server over TCP: it resolves and connects, performs the setup exchange, and then
 * sends requests and reads framed replies. open_tdx_connection must succeed first; the count, page
 * and listing calls then all go through tdx_exchange_request. They share the connection's one
 * socket, one timer and request id counter, so a connection can carry only one request at a time.
 * Each network step is raced against the timer, and reads and writes are also cut short by the
 * deadline for the whole fetch.
 */
#include "backend/tdx_universe/tdx_client.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async_runtime.hpp"

namespace orv::tdx {
namespace asio = boost::asio;
using asio::ip::tcp;

// The single timer serves every step in turn. Arming it for a second operation would cancel the
// limit of the first, so steps must not overlap.
struct TdxConnection::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  TdxEndpoint endpoint;
  TdxTimeLimits limits;
  // The end of the whole fetch, set when the connection opens.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::uint32_t next_id = 1;
};

// The special members are defined here because the unique_ptr needs the complete Impl to destroy
// it. A moved-from connection has no Impl and may only be assigned to or destroyed.
TdxConnection::TdxConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TdxConnection::TdxConnection(TdxConnection&&) noexcept = default;
TdxConnection& TdxConnection::operator=(TdxConnection&&) noexcept = default;
TdxConnection::~TdxConnection() = default;
const TdxEndpoint& TdxConnection::endpoint() const { return impl_->endpoint; }
std::uint32_t TdxConnection::next_request_id() const { return impl_->next_id; }
// Zero is never used as an id; it becomes 1, in line with the wrap-around in tdx_exchange_request.
void TdxConnection::set_next_request_id(std::uint32_t id) { impl_->next_id = id == 0 ? 1 : id; }

namespace {

// Makes operations return their error code as the first tuple element instead of throwing, so a
// timeout can be told from other errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One time limit on the connection's timer. When it runs out before disarm(),
// `cancel` stops the pending operation and `fired` tells so. A handler that
// arrives after disarm() (expired and queued at the same moment) does nothing.
struct Deadline {
  bool fired = false;
  bool done = false;
};

template <class Cancel>
std::shared_ptr<Deadline> arm(asio::steady_timer& timer, std::chrono::milliseconds limit, Cancel cancel) {
  // Shared with the handler, which may run after the step that armed it has returned.
  auto state = std::make_shared<Deadline>();
  timer.expires_after(limit);
  timer.async_wait([state, cancel](const boost::system::error_code& ec) {
    // An error code means the wait was cancelled by disarm(). The `done` test covers a handler
    // that was already queued, which must not touch a socket that may be gone by then.
    if (ec || state->done) return;
    state->fired = true;
    cancel();
  });
  return state;
}

void disarm(asio::steady_timer& timer, Deadline& state) {
  // The flag has to be set as well, because cancel() cannot call back a handler that is already
  // queued.
  state.done = true;
  timer.cancel();
}

// A step's own limit, cut short by what is left of the whole fetch.
std::chrono::milliseconds step_limit(const TdxConnection::Impl& c, std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // A limit of zero lets the timer expire at once, so a step begun after the deadline ends as an
  // ordinary timeout.
  if (c.deadline <= now) return std::chrono::milliseconds(0);
  // Rounds up, so that 0.4 ms left gives 1 ms and not 0. With a limit of 5000 ms and 1200.4 ms
  // left, the step gets 1201 ms.
  return std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now));
}

auto cancel_socket(tcp::socket& socket) {
  // Aborts the pending operation but leaves the socket open. The socket is held by reference and
  // must outlive the armed step.
  return [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  };
}

// Reads exactly `out.size()` bytes under the read limit; "" on success, else
// "timeout" or the error text.
asio::awaitable<std::string> read_exact(TdxConnection::Impl& c, std::span<std::uint8_t> out, bool& timed_out) {
  auto deadline = arm(c.timer, step_limit(c, c.limits.read), cancel_socket(c.socket));
  auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(out.data(), out.size()), kTuple);
  disarm(c.timer, *deadline);
  // Checked before `ec`, since the cancelled read would otherwise be reported as an aborted
  // operation.
  timed_out = deadline->fired;
  if (timed_out) co_return "timeout";
  if (ec) co_return ec.message();
  co_return "";
}

// The addresses of `endpoint` within `limit`: fails "timeout" when the lookup
// has not returned by then, else with the resolver's text.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup_endpoints(const TdxEndpoint& endpoint,
                                                                    std::chrono::milliseconds limit,
                                                                    const AddrInfoFn& lookup) {
  struct Found {
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  // The lookup may still be running after the wait is given up. It therefore writes into shared
  // storage and holds its own copies of host, port and lookup function.
  auto found = std::make_shared<Found>();
  const bool in_time = co_await run_outbound_for(limit, [found, host = endpoint.host, port = endpoint.port, lookup] {
    addrinfo hints{};
    // With a fixed socket type each address is listed once, not once for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    found->rc = lookup ? lookup(host.c_str(), &hints, &list) : ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (found->rc != 0) return;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // address_v4 takes the number in host byte order, hence ntohl. The IPv6 bytes below are
        // copied as they stand, in network order, and the scope id is kept because link-local
        // addresses need it.
        found->endpoints.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
      } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        found->endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
      }
    }
    if (list && !lookup) ::freeaddrinfo(list);  // a replaced lookup owns its list
  });
  // Must come before any look at `found`: after a timeout the task may still be writing to it.
  if (!in_time) co_return fail("tdx_connect_timeout", "timeout");
  if (found->rc != 0) co_return fail("tdx_connect", ::gai_strerror(found->rc));
  if (found->endpoints.empty()) co_return fail("tdx_connect", "could not resolve to any address");
  co_return std::move(found->endpoints);
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> tdx_exchange_request(TdxConnection& connection,
                                                                       std::uint16_t command,
                                                                       std::span<const std::uint8_t> body) {
  TdxConnection::Impl& c = *connection.impl_;
  std::uint32_t id = c.next_id;
  auto frame = encode_tdx_request(id, command, body);
  if (!frame) co_return std::unexpected(frame.error());
  // Advanced only once the frame is encoded, so a refused body uses up no id. After 0xFFFFFFFF the
  // count goes on at 1.
  c.next_id = id == 0xFFFFFFFFu ? 1 : id + 1;
  const std::string type = "type=" + tdx_command_hex(command);

  {
    auto deadline = arm(c.timer, step_limit(c, c.limits.write), cancel_socket(c.socket));
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(*frame), kTuple);
    disarm(c.timer, *deadline);
    if (deadline->fired) co_return tdx_fail("tdx_write_timeout: " + type);
    if (ec) co_return tdx_fail("tdx_write: " + type + ": " + ec.message());
  }

  // Frames with another id or command are read and dropped. Seven of them followed by the right
  // one still succeed; eight give the identity error. Header and body each get a fresh read limit,
  // and the fetch deadline bounds the sum. After a failed read the stream may stand in the middle
  // of a frame, so the connection should not be used for another request.
  for (int frames = 0; frames < 8; ++frames) {
    std::array<std::uint8_t, kTdxReplyHeaderSize> head{};
    bool timed_out = false;
    if (auto err = co_await read_exact(c, head, timed_out); !err.empty())
      co_return timed_out ? tdx_fail("tdx_read_header_timeout") : tdx_fail("tdx_read_header: " + err);
    auto header = decode_tdx_reply_header(head);
    if (!header) co_return std::unexpected(header.error());
    std::vector<std::uint8_t> stored(header->stored_length);
    if (!stored.empty()) {
      if (auto err = co_await read_exact(c, stored, timed_out); !err.empty())
        co_return timed_out ? tdx_fail("tdx_read_body_timeout") : tdx_fail("tdx_read_body: " + err);
    }
    // Runs before the identity test, so a body that cannot be decoded fails the request even when
    // the frame answers something else.
    auto plain = tdx_reply_body(*header, std::move(stored));
    if (!plain) co_return std::unexpected(plain.error());
    if (header->request_id == id && header->command == command) co_return std::move(*plain);
  }
  co_return tdx_fail("tdx_response_identity_missing: id=" + std::to_string(id) + " " + type);
}

asio::awaitable<Result<TdxConnection>> open_tdx_connection(TdxEndpoint endpoint, TdxTimeLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<TdxConnection::Impl>(ex);
  impl->endpoint = endpoint;
  impl->limits = limits;
  const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
  const auto started = std::chrono::steady_clock::now();
  // Set before the lookup, so the time spent on resolving and connecting also counts against the
  // later requests.
  impl->deadline = started + limits.whole;

  // Resolution and connection share one limit. getaddrinfo cannot be
  // stopped, so the lookup is a blocking task left to finish on its own.
  auto found = co_await lookup_endpoints(endpoint, limits.connect, limits.lookup);
  if (!found && found.error().code == "tdx_connect_timeout") co_return tdx_fail("tdx_connect_timeout: " + where);
  if (!found) co_return tdx_fail("tdx_connect: " + where + ": " + found.error().message);
  // With a connect limit of 5000 ms and a lookup of 1200 ms, 3800 ms remain for connecting to all
  // addresses together.
  const auto left = limits.connect - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds(0)) co_return tdx_fail("tdx_connect_timeout: " + where);
  // Closes instead of cancelling: async_connect tries the addresses in turn, and a cancelled
  // attempt would only move it on to the next one, while a closed socket ends it.
  auto deadline = arm(impl->timer, left, [&socket = impl->socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [cec, ep] = co_await asio::async_connect(impl->socket, *found, kTuple);
  disarm(impl->timer, *deadline);
  if (deadline->fired) co_return tdx_fail("tdx_connect_timeout: " + where);
  if (cec) co_return tdx_fail("tdx_connect: " + where + ": " + cec.message());

  // From here on the connection owns the socket, so each early return below also closes it.
  TdxConnection connection(std::move(impl));
  const std::uint8_t setup[] = {0x01};
  auto reply = co_await tdx_exchange_request(connection, kTdxSetupCommand, setup);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->size() < kTdxSetupReplyMinimum)
    co_return tdx_fail("tdx_handshake_payload_too_short: host=" + where + " bytes=" + std::to_string(reply->size()));
  co_return std::move(connection);
}

asio::awaitable<Result<std::uint16_t>> request_security_count(TdxConnection& connection, TdxMarket market,
                                                              std::uint32_t date) {
  // The request keeps only a span of the body, so this local must live until the reply is in.
  auto body = security_count_body(market, date);
  auto reply = co_await tdx_exchange_request(connection, kTdxSecurityCountCommand, body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_security_count(*reply);
}

asio::awaitable<Result<std::vector<TdxSecurityRecord>>> request_security_page(TdxConnection& connection,
                                                                              TdxMarket market,
                                                                              std::uint32_t start) {
  auto body = security_page_body(market, start);
  auto reply = co_await tdx_exchange_request(connection, kTdxSecurityListCommand, body);
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_security_page(*reply);
}

asio::awaitable<Result<std::vector<TdxSecurityRecord>>> list_market_securities(TdxConnection& connection,
                                                                               TdxMarket market,
                                                                               std::uint32_t date) {
  auto expected = co_await request_security_count(connection, market, date);
  if (!expected) co_return std::unexpected(expected.error());
  std::vector<TdxSecurityRecord> all;
  // The count has 16 bits, which bounds the reservation to 65535 records.
  all.reserve(*expected);
  std::uint32_t received = 0;
  const std::string id = std::to_string(static_cast<unsigned>(market));
  // Each page starts where the last one ended, so no page size is assumed: for 2500 records, pages
  // of 1000, 1000 and 500 are asked for at 0, 1000 and 2000. A count of 0 asks for no page and
  // gives an empty list.
  while (received < *expected) {
    auto page = co_await request_security_page(connection, market, received);
    if (!page) co_return std::unexpected(page.error());
    // An empty page would leave `received` unchanged and the loop would never end.
    if (page->empty())
      co_return tdx_fail("tdx_security_list_empty_before_count: market=" + id + " received=" +
                         std::to_string(received) + " expected=" + std::to_string(*expected));
    received += static_cast<std::uint32_t>(page->size());
    all.insert(all.end(), page->begin(), page->end());
  }
  // The loop cannot stop short of the count, so only an overshoot remains: two pages of 1000
  // against a count of 1500 fail and are not cut down to size.
  if (received > *expected)
    co_return tdx_fail("tdx_security_list_count_mismatch: market=" + id + " received=" + std::to_string(received) +
                       " expected=" + std::to_string(*expected));
  co_return all;
}

}  // namespace orv::tdx
