#include "platform/loopback_client.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace orv::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using LbClock = std::chrono::steady_clock;

constexpr auto kLbAwait = asio::use_awaitable;
constexpr std::size_t kLbReplyHeaderLimit = 1024 * 1024;
constexpr auto kLbCancelPoll = std::chrono::milliseconds(20);
// Beast reads at most the buffer's free capacity (at least 512 bytes, at most
// 64 KiB) per call: a body is read with this much room, in a few large reads
// instead of one small read per 512 bytes.
constexpr std::size_t kLbBodyReadRoom = 64 * 1024;
// Bodies up to this announced length get the caller's tail room reserved.
constexpr std::uint64_t kLbTailRoomMaxBody = 256ull * 1024 * 1024;

bool lb_idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

bool lb_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

bool lb_field_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool lb_target(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool lb_framing(std::string_view name) {
  return http::iequals(name, "host") || http::iequals(name, "content-length") ||
         http::iequals(name, "transfer-encoding");
}

// Acknowledges what has arrived at once, and what arrives next. A peer that
// writes a reply's head and body apart with Nagle's algorithm on (Python's
// http.server) holds the body until the head is acknowledged, and Linux
// delays that acknowledgement by 40 ms or more on a connection that sends
// requests. The kernel drops the setting again as data is sent and
// received, so it is set after connecting, after each request and after
// each read.
void lb_quick_ack(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// The exchange's socket as Beast's readers see it: every read is followed by
// lb_quick_ack.
class LbQuickAckStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit LbQuickAckStream(tcp::socket& sock) : sock_(sock) {}
  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            sock_.async_read_some(buffers, std::move(self));
            return;
          }
          if (n > 0) lb_quick_ack(sock_.native_handle());
          self.complete(ec, n);
        },
        token, sock_);
  }

 private:
  tcp::socket& sock_;
};

// True while an idle connection has neither unread bytes nor the peer's close.
bool lb_idle_fd_usable(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;
}

// The request line and headers, framing included.
std::string lb_request_head(const LoopbackRequest& r, bool chunked, std::optional<std::uint64_t> length) {
  std::string head;
  head.reserve(256 + r.target.size());
  head += r.method;
  head += ' ';
  head += r.target;
  head += " HTTP/1.1\r\nHost: 127.0.0.1:";
  head += std::to_string(r.port);
  head += "\r\n";
  const bool has_accept = std::any_of(r.headers.begin(), r.headers.end(),
                                      [](const http::Header& h) { return http::iequals(h.name, "accept"); });
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& h : r.headers) {
    if (lb_framing(h.name)) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Deadlines and cancellation of one exchange: cancels the socket's pending
// operation when the current phase's deadline passes, when the caller's flag
// is set, or on fire_cancel(). Lives on the exchange's executor.
class LbWatch : public std::enable_shared_from_this<LbWatch> {
 public:
  enum class Why { kNone, kHead, kBody, kTotal, kCancelled };

  LbWatch(const asio::any_io_executor& ex, const std::atomic<bool>* flag) : timer_(ex), flag_(flag) {}

  void attach(tcp::socket* sock) { sock_ = sock; }

  // From now on, `until` (reported as `why`) or `total` bounds the exchange.
  // A later deadline than the armed one keeps the timer: when it fires, it
  // finds the deadline not reached and waits again (one timer system call
  // fewer per phase).
  void phase(LbClock::time_point until, Why why, LbClock::time_point total) {
    deadline_ = std::min(until, total);
    kind_ = until < total ? why : Why::kTotal;
    if (armed_ && !flag_ && deadline_ >= armed_at_) return;
    arm();
  }

  void fire_cancel() {
    if (why_ != Why::kNone || stopped_) return;
    why_ = Why::kCancelled;
    cancel_socket();
  }

  void stop() {
    stopped_ = true;
    sock_ = nullptr;
    armed_ = false;
    timer_.cancel();
  }

  Why why() const { return why_; }

 private:
  void arm() {
    ++generation_;
    auto at = deadline_;
    if (flag_) at = std::min(at, LbClock::now() + kLbCancelPoll);
    if (at == LbClock::time_point::max()) {
      armed_ = false;
      timer_.cancel();
      return;
    }
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), g = generation_](const error_code& ec) {
      if (ec || self->stopped_ || g != self->generation_) return;
      self->on_timer();
    });
  }

  void on_timer() {
    armed_ = false;
    if (why_ != Why::kNone) return;
    if (flag_ && flag_->load()) {
      fire_cancel();
      return;
    }
    if (LbClock::now() >= deadline_) {
      why_ = kind_;
      cancel_socket();
      return;
    }
    arm();
  }

  void cancel_socket() {
    if (!sock_) return;
    error_code ignored;
    sock_->cancel(ignored);
  }

  asio::steady_timer timer_;
  const std::atomic<bool>* flag_;
  tcp::socket* sock_ = nullptr;
  LbClock::time_point deadline_ = LbClock::time_point::max();
  Why kind_ = Why::kTotal;
  Why why_ = Why::kNone;
  bool stopped_ = false;
  bool armed_ = false;  // a wait is pending until `armed_at_`
  LbClock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
};

Error lb_watch_error(LbWatch::Why why) {
  switch (why) {
    case LbWatch::Why::kHead:
      return Error{"head_timeout", "no reply head within the time limit"};
    case LbWatch::Why::kBody:
      return Error{"body_timeout", "the reply body was not complete within the time limit"};
    case LbWatch::Why::kTotal:
      return Error{"timeout", "the exchange ran past its deadline"};
    default:
      return Error{"cancelled", "the exchange was abandoned"};
  }
}

// The failure of an operation that ended with `ec`: the watch's reason when
// it cancelled it, "cancelled" for an outside cancellation, else `code`.
Error lb_failure(const LbWatch& watch, const error_code& ec, const char* code) {
  if (watch.why() != LbWatch::Why::kNone) return lb_watch_error(watch.why());
  if (ec == asio::error::operation_aborted) return Error{"cancelled", "the exchange was abandoned"};
  return Error{code, ec.message()};
}

// Appends the headers of a reply head, in arrival order.
template <class Fields>
void lb_copy_headers(const Fields& head, std::vector<http::Header>& out) {
  for (const auto& f : head) out.push_back({std::string(f.name_string()), std::string(f.value())});
}

bool lb_closed_before_reply(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

struct LbIdle {
  int fd;
  LbClock::time_point since;
};

}  // namespace

struct LoopbackClient::Impl {
  explicit Impl(LoopbackClientLimits l) : limits(l) {}
  ~Impl() {
    for (auto& [port, list] : idle)
      for (auto& c : list) ::close(c.fd);
  }

  // A usable idle connection to `port`, newest first, or -1.
  int take(std::uint16_t port) {
    std::lock_guard lock(mutex);
    auto it = idle.find(port);
    if (it == idle.end()) return -1;
    auto& list = it->second;
    const auto now = LbClock::now();
    while (!list.empty()) {
      LbIdle c = list.back();
      list.pop_back();
      if (now - c.since <= limits.idle_keep && lb_idle_fd_usable(c.fd)) return c.fd;
      ::close(c.fd);
    }
    return -1;
  }

  void give(std::uint16_t port, int fd, LbClock::time_point since) {
    std::lock_guard lock(mutex);
    auto& list = idle[port];
    const auto now = LbClock::now();
    while (!list.empty() && (now - list.front().since > limits.idle_keep || list.size() >= limits.max_idle_per_port)) {
      ::close(list.front().fd);
      list.pop_front();
    }
    list.push_back({fd, since});
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  LoopbackClientLimits limits;
  const std::uint64_t id = next_id();
  mutable std::mutex mutex;
  std::map<std::uint16_t, std::deque<LbIdle>> idle;  // descriptors, for any I/O context
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> live_idle{0};  // open sockets kept by LbContextPool
};

namespace {

// Idle connections kept as open sockets on the I/O context that used them
// last: taken again on that context they keep their registration with its
// reactor, so reuse costs no system call but the liveness check (a
// descriptor handed between contexts is registered and released each time,
// and set non-blocking again). When the context ends, its sockets go back to
// their client's shared pool as descriptors.
class LbContextPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LbContextPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static LbContextPool& of(const asio::any_io_executor& ex) {
    return asio::use_service<LbContextPool>(asio::query(ex, asio::execution::context));
  }

  // A usable idle socket of `client` to `port` on this context, newest first.
  std::optional<tcp::socket> take(LoopbackClient::Impl& client, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    const auto now = LbClock::now();
    for (std::size_t i = entries_.size(); i-- > 0;) {
      Entry& e = entries_[i];
      if (e.client != client.id || e.port != port) continue;
      Entry taken = std::move(e);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      client.live_idle.fetch_sub(1, std::memory_order_relaxed);
      if (now - taken.since <= client.limits.idle_keep && lb_idle_fd_usable(taken.sock.native_handle()))
        return std::move(taken.sock);
      // Older ones are older still: they go at the next give.
    }
    return std::nullopt;
  }

  // Keeps `sock` idle; the oldest of its client and port go first when over
  // the limits, and sockets of clients that are gone are closed.
  void give(const std::shared_ptr<LoopbackClient::Impl>& client, std::uint16_t port, tcp::socket sock) {
    std::lock_guard lock(mutex_);
    const auto now = LbClock::now();
    std::size_t same = 0;
    for (const Entry& e : entries_) same += e.client == client->id && e.port == port;
    for (std::size_t i = 0; i < entries_.size();) {
      Entry& e = entries_[i];
      const bool mine = e.client == client->id && e.port == port;
      const bool drop = e.owner.expired() ||
                        (mine && (now - e.since > client->limits.idle_keep || same >= client->limits.max_idle_per_port));
      if (!drop) {
        ++i;
        continue;
      }
      if (auto owner = e.owner.lock()) owner->live_idle.fetch_sub(1, std::memory_order_relaxed);
      if (mine) --same;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    entries_.push_back({client->id, port, std::move(sock), now, client});
    client->live_idle.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::uint64_t client;
    std::uint16_t port;
    tcp::socket sock;
    LbClock::time_point since;
    std::weak_ptr<LoopbackClient::Impl> owner;
  };

  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      auto owner = e.owner.lock();
      if (!owner) continue;
      owner->live_idle.fetch_sub(1, std::memory_order_relaxed);
      error_code ec;
      const int fd = e.sock.release(ec);
      if (!ec && fd >= 0) owner->give(e.port, fd, e.since);
    }
    entries_.clear();
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

LoopbackClient::LoopbackClient(LoopbackClientLimits limits) : impl_(std::make_shared<Impl>(limits)) {}
LoopbackClient::~LoopbackClient() = default;

std::size_t LoopbackClient::connections_opened() const { return impl_->opened.load(); }

std::size_t LoopbackClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = impl_->live_idle.load();
  for (const auto& [port, list] : impl_->idle) n += list.size();
  return n;
}

Task<Result<LoopbackResponse>> LoopbackClient::send(LoopbackRequest req) {
  std::shared_ptr<Impl> impl = impl_;
  if (!lb_token(req.method)) co_return fail("request_failed", "the method cannot be sent");
  if (!lb_target(req.target)) co_return fail("request_failed", "the target cannot be sent");
  for (const auto& h : req.headers)
    if (!lb_token(h.name) || !lb_field_value(h.value))
      co_return fail("request_failed", "a request header cannot be sent");
  if (req.abandon && req.abandon->fired()) co_return fail("cancelled", "the exchange was abandoned");
  if (req.cancel && req.cancel->load()) co_return fail("cancelled", "the exchange was abandoned");

  const auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<LbWatch>(ex, req.cancel);
  std::uint64_t subscription = 0;
  if (req.abandon) {
    std::weak_ptr<LbWatch> weak = watch;
    subscription = req.abandon->subscribe([weak, ex] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) w->fire_cancel();
      });
    });
  }
  struct Cleanup {
    std::shared_ptr<http::AbandonSignal> abandon;
    std::uint64_t subscription;
    std::shared_ptr<LbWatch> watch;
    ~Cleanup() {
      if (abandon && subscription) abandon->forget(subscription);
      watch->stop();
    }
  } cleanup{req.abandon, subscription, watch};

  const bool streamed = static_cast<bool>(req.body_stream);
  std::optional<std::uint64_t> length;
  bool chunked = false;
  if (streamed) {
    length = req.body_stream->announced_length();
    chunked = !length;
  } else if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    length = req.body.size();
  }
  const std::string head = lb_request_head(req, chunked, length);
  const bool may_retry = lb_idempotent(req.method) && !streamed;

  for (int attempt = 0;; ++attempt) {
    tcp::socket sock(ex);
    bool reused = false;
    error_code ec;
    if (attempt == 0) {
      if (auto live = LbContextPool::of(ex).take(*impl, req.port)) {
        sock = std::move(*live);
        reused = true;
      } else if (int fd = impl->take(req.port); fd >= 0) {
        sock.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
        else reused = true;
      }
    }
    watch->attach(&sock);
    watch->phase(req.head_deadline, LbWatch::Why::kHead, req.deadline);
    if (!reused) {
      ec = {};
      co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), req.port),
                                  asio::redirect_error(kLbAwait, ec));
      if (!ec && watch->why() != LbWatch::Why::kNone) ec = asio::error::operation_aborted;
      if (ec) co_return std::unexpected(lb_failure(*watch, ec, "connect_failed"));
      impl->opened.fetch_add(1, std::memory_order_relaxed);
      // Streamed bodies go out in pieces: none waits for the last one's acknowledgement.
      sock.set_option(tcp::no_delay(true), ec);
      lb_quick_ack(sock.native_handle());
    }

    // The request: head and body in one write when the body is at hand.
    ec = {};
    bool body_complete = true;
    if (!streamed) {
      std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(req.body)};
      co_await asio::async_write(sock, parts, asio::redirect_error(kLbAwait, ec));
    } else {
      co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(kLbAwait, ec));
      while (!ec && watch->why() == LbWatch::Why::kNone) {
        auto piece = co_await req.body_stream->next_chunk();
        if (!piece) {
          body_complete = false;
          break;
        }
        if (piece->empty()) {
          if (chunked) co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(kLbAwait, ec));
          break;
        }
        if (chunked) {
          char size_line[24];
          const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
          std::array<asio::const_buffer, 3> parts = {asio::buffer(size_line, static_cast<std::size_t>(n)),
                                                     asio::buffer(*piece), asio::buffer("\r\n", 2)};
          co_await asio::async_write(sock, parts, asio::redirect_error(kLbAwait, ec));
        } else {
          co_await asio::async_write(sock, asio::buffer(*piece), asio::redirect_error(kLbAwait, ec));
        }
      }
    }
    if (!ec && watch->why() != LbWatch::Why::kNone) ec = asio::error::operation_aborted;
    if (!body_complete) co_return fail("send_failed", "the request body could not be completed");
    if (ec) {
      if (reused && may_retry && watch->why() == LbWatch::Why::kNone && lb_closed_before_reply(ec)) continue;
      co_return std::unexpected(lb_failure(*watch, ec, "send_failed"));
    }
    lb_quick_ack(sock.native_handle());

    // The reply head, skipping interim 1xx replies.
    LbQuickAckStream reader(sock);
    beast::flat_buffer buf;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->header_limit(kLbReplyHeaderLimit);
      if (req.method == "HEAD") parser->skip(true);
      ec = {};
      co_await bhttp::async_read_header(reader, buf, *parser, asio::redirect_error(kLbAwait, ec));
      if (!ec && watch->why() != LbWatch::Why::kNone) ec = asio::error::operation_aborted;
      if (ec) break;
      const unsigned status = parser->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    if (ec) {
      if (reused && may_retry && attempt == 0 && buf.size() == 0 && watch->why() == LbWatch::Why::kNone &&
          lb_closed_before_reply(ec))
        continue;
      co_return std::unexpected(lb_failure(*watch, ec, "recv_failed"));
    }

    if (req.head_status) *req.head_status = static_cast<int>(parser->get().result_int());
    if (req.head_headers) lb_copy_headers(parser->get(), *req.head_headers);

    // A body announced over the byte limit is refused before it is read; one
    // of unknown length where it passes the limit.
    if (req.max_body_bytes > 0 && !parser->is_done()) {
      if (auto announced = parser->content_length(); announced && *announced > req.max_body_bytes)
        co_return fail("body_too_large", "the reply body is over its byte limit");
      parser->body_limit(static_cast<std::uint64_t>(req.max_body_bytes));
    }

    // The body, within its own limit from the head's arrival.
    const auto body_until =
        req.body_limit.count() > 0 ? LbClock::now() + req.body_limit : LbClock::time_point::max();
    watch->phase(body_until, LbWatch::Why::kBody, req.deadline);
    if (!parser->is_done()) {
      // The body is not started before this read: reserved room outlasts
      // the body's own reservation of its announced length.
      if (req.body_tail_room > 0)
        if (auto announced = parser->content_length(); announced && *announced <= kLbTailRoomMaxBody)
          parser->get().body().reserve(static_cast<std::size_t>(*announced) + req.body_tail_room);
      buf.reserve(kLbBodyReadRoom);
      ec = {};
      co_await bhttp::async_read(reader, buf, *parser, asio::redirect_error(kLbAwait, ec));
      if (!ec && watch->why() != LbWatch::Why::kNone) ec = asio::error::operation_aborted;
      if (ec == bhttp::error::body_limit) co_return fail("body_too_large", "the reply body is over its byte limit");
      if (ec) co_return std::unexpected(lb_failure(*watch, ec, "recv_failed"));
    }

    auto& msg = parser->get();
    LoopbackResponse out;
    out.status = static_cast<int>(msg.result_int());
    lb_copy_headers(msg, out.headers);
    out.body = std::move(msg.body());
    watch->attach(nullptr);
    if (msg.keep_alive() && parser->is_done() && buf.size() == 0) LbContextPool::of(ex).give(impl, req.port, std::move(sock));
    co_return out;
  }
}

}  // namespace orv::net
