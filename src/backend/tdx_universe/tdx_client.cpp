#include "backend/tdx_universe/tdx_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orv::tdx {
namespace asio = boost::asio;
using asio::ip::tcp;

struct TdxConnection::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  TdxEndpoint endpoint;
  TdxTimeLimits limits;
  std::uint32_t next_id = 1;
};

TdxConnection::TdxConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TdxConnection::TdxConnection(TdxConnection&&) noexcept = default;
TdxConnection& TdxConnection::operator=(TdxConnection&&) noexcept = default;
TdxConnection::~TdxConnection() = default;
const TdxEndpoint& TdxConnection::endpoint() const { return impl_->endpoint; }
std::uint32_t TdxConnection::next_request_id() const { return impl_->next_id; }
void TdxConnection::set_next_request_id(std::uint32_t id) { impl_->next_id = id == 0 ? 1 : id; }

namespace {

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
  auto state = std::make_shared<Deadline>();
  timer.expires_after(limit);
  timer.async_wait([state, cancel](const boost::system::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    cancel();
  });
  return state;
}

void disarm(asio::steady_timer& timer, Deadline& state) {
  state.done = true;
  timer.cancel();
}

auto cancel_socket(tcp::socket& socket) {
  return [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  };
}

// Reads exactly `out.size()` bytes under the read limit; "" on success, else
// "timeout" or the error text.
asio::awaitable<std::string> read_exact(TdxConnection::Impl& c, std::span<std::uint8_t> out, bool& timed_out) {
  auto deadline = arm(c.timer, c.limits.read, cancel_socket(c.socket));
  auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(out.data(), out.size()), kTuple);
  disarm(c.timer, *deadline);
  timed_out = deadline->fired;
  if (timed_out) co_return "timeout";
  if (ec) co_return ec.message();
  co_return "";
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> tdx_exchange_request(TdxConnection& connection,
                                                                       std::uint16_t command,
                                                                       std::span<const std::uint8_t> body) {
  TdxConnection::Impl& c = *connection.impl_;
  std::uint32_t id = c.next_id;
  auto frame = encode_tdx_request(id, command, body);
  if (!frame) co_return std::unexpected(frame.error());
  c.next_id = id == 0xFFFFFFFFu ? 1 : id + 1;
  const std::string type = "type=" + tdx_command_hex(command);

  {
    auto deadline = arm(c.timer, c.limits.write, cancel_socket(c.socket));
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(*frame), kTuple);
    disarm(c.timer, *deadline);
    if (deadline->fired) co_return tdx_fail("tdx_write_timeout: " + type);
    if (ec) co_return tdx_fail("tdx_write: " + type + ": " + ec.message());
  }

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

  // Resolution and connection share one limit.
  tcp::resolver resolver(ex);
  auto deadline = arm(impl->timer, limits.connect, [&resolver, &socket = impl->socket] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kTuple);
  boost::system::error_code cec;
  if (!rec && !deadline->fired && !results.empty()) {
    auto [ec, ep] = co_await asio::async_connect(impl->socket, results, kTuple);
    cec = ec;
  }
  disarm(impl->timer, *deadline);
  if (deadline->fired) co_return tdx_fail("tdx_connect_timeout: " + where);
  if (rec) co_return tdx_fail("tdx_connect: " + where + ": " + rec.message());
  if (results.empty()) co_return tdx_fail("tdx_connect: " + where + ": could not resolve to any address");
  if (cec) co_return tdx_fail("tdx_connect: " + where + ": " + cec.message());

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
  all.reserve(*expected);
  std::uint32_t received = 0;
  const std::string id = std::to_string(static_cast<unsigned>(market));
  while (received < *expected) {
    auto page = co_await request_security_page(connection, market, received);
    if (!page) co_return std::unexpected(page.error());
    if (page->empty())
      co_return tdx_fail("tdx_security_list_empty_before_count: market=" + id + " received=" +
                         std::to_string(received) + " expected=" + std::to_string(*expected));
    received += static_cast<std::uint32_t>(page->size());
    all.insert(all.end(), page->begin(), page->end());
  }
  if (received > *expected)
    co_return tdx_fail("tdx_security_list_count_mismatch: market=" + id + " received=" + std::to_string(received) +
                       " expected=" + std::to_string(*expected));
  co_return all;
}

}  // namespace orv::tdx
