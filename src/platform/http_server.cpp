#include "platform/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>

#include "platform/http_body_reader.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace orv::http {

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// What a connection's read buffer may hold: a head up to its limit and a
// little more. A head is read into it whole before it is parsed, so a head
// within its limit always fits.
constexpr std::size_t kConnectionBufferLimit = kHeaderLimit + 4096;
constexpr std::size_t kChunkSize = 64 * 1024;
// After a reply that leaves a body unread, what the client still sends is
// read and dropped for at most this long (and this much) before the close, so
// that the close does not reset the reply away.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

const auto kAwait = asio::use_awaitable;

// `n` bytes of room at the end of `s`, not zero-filled: they are read over.
void grow_uninitialized(std::string& s, std::size_t n) {
  s.resize_and_overwrite(s.size() + n, [](char*, std::size_t size) { return size; });
}

// The deadline of the connection's current wait: cancels the socket's
// pending operation when it passes. Lives on the connection's executor.
// The timer is re-armed only for a deadline earlier than its pending expiry;
// one that fires early (for a later or a lifted deadline) checks and waits
// again, so a steady stream of requests sets no timer per request.
class SessionDeadline : public std::enable_shared_from_this<SessionDeadline> {
 public:
  using Clock = std::chrono::steady_clock;
  SessionDeadline(const asio::any_io_executor& ex, tcp::socket* sock) : timer_(ex), sock_(sock) {}
  void arm(std::chrono::milliseconds d) { arm_until(Clock::now() + d); }
  void arm_until(Clock::time_point at) {
    deadline_ = at;
    active_ = true;
    if (!pending_ || deadline_ < pending_at_) wait_until(deadline_);
  }
  void disarm() { active_ = false; }
  void detach() {
    sock_ = nullptr;
    active_ = false;
    pending_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  void wait_until(Clock::time_point at) {
    const std::uint64_t g = ++generation_;
    pending_ = true;
    pending_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), g](const error_code& e) {
      if (e || g != self->generation_) return;
      self->pending_ = false;
      if (!self->sock_ || !self->active_) return;
      if (Clock::now() < self->deadline_) {
        self->wait_until(self->deadline_);
        return;
      }
      error_code ignored;
      self->sock_->cancel(ignored);
    });
  }

  asio::steady_timer timer_;
  tcp::socket* sock_;
  std::uint64_t generation_ = 0;
  bool active_ = false;   // a deadline is set
  bool pending_ = false;  // the timer waits until `pending_at_`
  Clock::time_point deadline_{};
  Clock::time_point pending_at_{};
};

std::int64_t steady_ticks(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  return at.time_since_epoch().count();
}

// What a connection is doing, as the listener's cap sees it.
enum class ConnPhase : std::uint8_t {
  kIdle,   // waiting for the next request's first byte
  kHead,   // reading a request head
  kBody,   // waiting for more of a request body
  kReply,  // writing a reply
  kBusy,   // the handler runs, or the body is not being read
};

// One open connection as the listener's cap sees it. The session sets the
// phase on `ex`; the cap reads it from the accepting thread and tells the
// connection to close through `ex`, where `sock` and `evicted` are touched.
// `closing` is guarded by the registry's mutex.
struct ConnSlot {
  asio::any_io_executor ex;
  tcp::socket* sock = nullptr;
  // Bumped with every change of phase: an order to close names the wait it
  // was given for, and comes to nothing once that wait is over.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<ConnPhase> phase{ConnPhase::kIdle};
  // Steady-clock ticks. Idle: when it became idle. Otherwise: the instant
  // from which the connection would be as far behind its floor as it is now
  // had it moved no byte since; the earlier, the slower. For a head, when
  // the head began.
  std::atomic<std::int64_t> since{0};
  bool closing = false;
  bool evicted = false;

  void enter(ConnPhase p, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    epoch.fetch_add(1);
    since.store(steady_ticks(at));
    phase.store(p);
  }
};

// The pace of one stream of bytes with the client, a request body coming in
// or a reply going out: each wait on the client may last `gap`, and all the
// waits together `gap` plus the time the bytes moved so far take at the
// floor rate.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  Pace(std::chrono::milliseconds gap, std::uint64_t bytes_per_second)
      : gap_(gap), rate_(std::max<std::uint64_t>(1, bytes_per_second)) {}

  // Starts a wait; false (and timed out) when the waits have used up what
  // the bytes allow. wait_until() is then the wait's deadline.
  bool begin_wait() {
    const Clock::duration allowance = gap_ + earned();
    if (waited_ >= allowance) {
      timed_out_ = true;
      return false;
    }
    waiting_ = true;
    wait_started_ = Clock::now();
    wait_until_ = wait_started_ + std::min<Clock::duration>(gap_, allowance - waited_);
    return true;
  }
  // Ends the wait; one cancelled at or after its deadline timed out.
  void end_wait(bool cancelled) {
    const auto now = Clock::now();
    waiting_ = false;
    waited_ += now - wait_started_;
    if (cancelled && now >= wait_until_) timed_out_ = true;
  }
  void moved(std::uint64_t n) { bytes_ += n; }
  bool timed_out() const { return timed_out_; }
  Clock::time_point wait_until() const { return wait_until_; }
  // The instant from which the stream would be as far behind its floor as it
  // is now had it moved nothing since: now less the time waited beyond what
  // the bytes earned (later than now for a stream ahead of its floor).
  Clock::time_point behind_since() const {
    const Clock::time_point base = waiting_ ? wait_started_ : Clock::now();
    return base - waited_ + earned();
  }

 private:
  // The time the bytes moved so far earn at the floor rate (at most a year).
  Clock::duration earned() const {
    constexpr std::uint64_t kMostMs = 365ull * 24 * 3600 * 1000;
    const std::uint64_t ms = std::min(kMostMs, bytes_ / rate_ * 1000 + bytes_ % rate_ * 1000 / rate_);
    return std::chrono::milliseconds(ms);
  }

  std::chrono::milliseconds gap_;
  std::uint64_t rate_;
  std::uint64_t bytes_ = 0;
  Clock::duration waited_{};
  Clock::time_point wait_started_{};
  Clock::time_point wait_until_{};
  bool waiting_ = false;
  bool timed_out_ = false;
};

// The waits of one stream on the client: each arms the connection's deadline
// and shows the cap the connection in `phase`, as far behind as the pace
// says; between waits the connection is in `between`.
class ClientWaits {
 public:
  ClientWaits(Pace pace, std::shared_ptr<SessionDeadline> deadline, std::shared_ptr<ConnSlot> slot, ConnPhase phase,
              ConnPhase between)
      : pace_(pace), deadline_(std::move(deadline)), slot_(std::move(slot)), phase_(phase), between_(between) {}

  // False (timed out) when no wait is left.
  bool begin() {
    if (!pace_.begin_wait()) return false;
    if (deadline_) deadline_->arm_until(pace_.wait_until());
    if (slot_) slot_->enter(phase_, pace_.behind_since());
    return true;
  }
  // Ends the wait begun last, which ended with `ec` having moved `n` bytes.
  void end(const error_code& ec, std::size_t n) {
    if (deadline_) deadline_->disarm();
    pace_.end_wait(ec == asio::error::operation_aborted);
    pace_.moved(n);
    if (slot_) slot_->enter(between_, pace_.behind_since());
  }
  // Bytes that moved without a wait.
  void moved(std::size_t n) { pace_.moved(n); }
  bool timed_out() const { return pace_.timed_out(); }
  // Leaves the connection alone from now on.
  void detach() {
    deadline_.reset();
    slot_.reset();
  }

 private:
  Pace pace_;
  std::shared_ptr<SessionDeadline> deadline_;
  std::shared_ptr<ConnSlot> slot_;
  ConnPhase phase_;
  ConnPhase between_;
};

// Writes all of `bytes`, every wait for the client paced by `waits`. A wait
// past its deadline ends the write with timed_out.
Task<error_code> write_paced(tcp::socket& sock, std::string_view bytes, ClientWaits& waits) {
  error_code ec;
  while (!bytes.empty()) {
    if (!waits.begin()) co_return asio::error::timed_out;
    const std::size_t n =
        co_await sock.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(kAwait, ec));
    waits.end(ec, n);
    if (waits.timed_out()) co_return asio::error::timed_out;
    if (ec) co_return ec;
    bytes.remove_prefix(n);
  }
  co_return ec;
}

// The same for a reply message, as its serializer hands out its bytes.
template <class Body>
Task<error_code> write_paced(tcp::socket& sock, bhttp::response<Body>& message, ClientWaits& waits) {
  bhttp::response_serializer<Body> sr(message);
  error_code ec;
  while (!sr.is_done()) {
    if (!waits.begin()) co_return asio::error::timed_out;
    const std::size_t n = co_await bhttp::async_write_some(sock, sr, asio::redirect_error(kAwait, ec));
    waits.end(ec, n);
    if (waits.timed_out()) co_return asio::error::timed_out;
    if (ec) co_return ec;
  }
  co_return ec;
}

// The body of the request being served, read from the connection on demand.
// A body of announced length is read straight into the reader's buffer: first
// what came with the head, then from the socket, never past its end (what
// follows is the next request). A chunked body goes through the parser.
// Every wait on the socket is paced by the body's ClientWaits: `body_read`
// each, and all of them together `body_read` plus the time the bytes
// received so far take at the floor rate; a wait past it fails with
// "body_timeout".
class WireBody final : public DirectBodyStream {
 public:
  WireBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, bool expect_continue, ClientWaits waits)
      : sock_(&sock), buf_(&buf), parser_(&parser), expect_continue_(expect_continue), waits_(std::move(waits)) {
    if (auto len = parser.content_length()) announced_ = *len;
  }

  Task<Result<std::string>> next_chunk() override {
    std::size_t size = kChunkSize;
    if (announced_) size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*announced_ - consumed_, 1, size));
    std::string chunk;
    grow_uninitialized(chunk, size);
    auto n = co_await read_into(std::span<char>(chunk));
    if (!n) co_return std::unexpected(n.error());
    chunk.resize(*n);
    co_return chunk;
  }

  Task<Result<std::size_t>> read_into(std::span<char> dst) override {
    if (!sock_) co_return fail("body_read_failed", "the request has already been answered");
    if (timed_out()) co_return std::unexpected(timeout_error());
    if (broken_) co_return fail("body_read_failed", "the connection broke");
    if (done()) {
      body_ended();
      co_return std::size_t{0};
    }
    if (dst.empty()) co_return std::size_t{0};
    error_code ec;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ec = co_await write_paced(*sock_, kContinue, waits_);
      if (ec) {
        broken_ = true;
        if (timed_out()) co_return std::unexpected(timeout_error());
        co_return fail("body_read_failed", ec.message());
      }
    }
    if (announced_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), *announced_ - consumed_));
      std::size_t n = 0;
      if (buf_->size() > 0) {
        n = std::min(want, buf_->size());
        std::memcpy(dst.data(), buf_->data().data(), n);
        buf_->consume(n);
        waits_.moved(n);
      } else {
        if (!waits_.begin()) co_return timeout();
        n = co_await sock_->async_read_some(asio::buffer(dst.data(), want), asio::redirect_error(kAwait, ec));
        waits_.end(ec, n);
        if (timed_out()) co_return timeout();
        // The parser's word for a body cut short, as the chunked path says it.
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        if (ec) {
          broken_ = true;
          co_return fail("body_read_failed", ec.message());
        }
      }
      consumed_ += n;
      if (done()) body_ended();
      co_return n;
    }
    for (;;) {
      parser_->get().body().data = dst.data();
      parser_->get().body().size = dst.size();
      if (!waits_.begin()) co_return timeout();
      co_await bhttp::async_read(*sock_, *buf_, *parser_, asio::redirect_error(kAwait, ec));
      const std::size_t n = dst.size() - parser_->get().body().size;
      waits_.end(ec, n);
      if (timed_out()) co_return timeout();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return fail("body_read_failed", ec.message());
      }
      consumed_ += n;
      if (n > 0) co_return n;
      if (parser_->is_done()) {
        body_ended();
        co_return std::size_t{0};
      }
    }
  }

  std::optional<std::uint64_t> announced_length() const override { return announced_; }

  // True once the body has been read to its end.
  bool done() const { return announced_ ? consumed_ == *announced_ : parser_->is_done(); }
  // Ends the handler's access to the connection.
  void detach() {
    sock_ = nullptr;
    on_end_ = nullptr;
    waits_.detach();
  }
  // Called once when the handler has read the body to its end.
  void on_end(std::function<void()> fn) { on_end_ = std::move(fn); }
  bool broken() const { return broken_ || waits_.timed_out(); }
  // True when a wait for the body passed its deadline (the body is broken too).
  bool timed_out() const { return waits_.timed_out(); }
  bool continue_pending() const { return expect_continue_; }
  std::uint64_t consumed() const { return consumed_; }

 private:
  static Error timeout_error() { return Error{"body_timeout", "request body timeout"}; }
  static std::unexpected<Error> timeout() { return std::unexpected(timeout_error()); }

  void body_ended() {
    if (auto fn = std::exchange(on_end_, nullptr)) fn();
  }

  tcp::socket* sock_;
  beast::flat_buffer* buf_;
  Parser* parser_;
  bool expect_continue_;
  ClientWaits waits_;
  std::function<void()> on_end_;
  bool broken_ = false;
  std::optional<std::uint64_t> announced_;
  std::uint64_t consumed_ = 0;
};

bool valid_field_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool valid_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection");
}

template <class Message>
void fill_head(Message& m, const Response& res, unsigned version, bool keep_alive) {
  m.version(version);
  m.result(res.status);
  for (const auto& h : res.headers) {
    if (is_framing_header(h.name)) continue;
    // A header that cannot be written safely is left out rather than sent
    // broken (no response splitting).
    if (!valid_field_name(h.name) || !valid_field_value(h.value)) continue;
    m.insert(h.name, h.value);
  }
  m.keep_alive(keep_alive);
}

// Sends up to `max` bytes of `file_fd` from `*offset` to the non-blocking
// socket `sock_fd`, advancing `*offset`. Returns the bytes sent, or -1 with
// errno (EAGAIN when the socket is full).
ssize_t send_file_part(int sock_fd, int file_fd, off_t* offset, std::size_t max) {
#if defined(__linux__)
  // sendfile has no MSG_NOSIGNAL: a client gone away would raise SIGPIPE and
  // end the process (even from a call that sent some bytes first). The signal
  // is blocked for the call and, if the call raised it, taken back.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = ::sendfile(sock_fd, file_fd, offset, max);
  const int saved = errno;
  sigpending(&pending);
  if (!pending_before && sigismember(&pending, SIGPIPE) == 1) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
#else
  char buf[1 << 16];
  const ssize_t got = ::pread(file_fd, buf, std::min(max, sizeof buf), *offset);
  if (got <= 0) return got;
#if defined(MSG_NOSIGNAL)
  const ssize_t sent = ::send(sock_fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
#else
  const ssize_t sent = ::send(sock_fd, buf, static_cast<std::size_t>(got), 0);  // SO_NOSIGPIPE where set
#endif
  if (sent > 0) *offset += sent;
  return sent;
#endif
}

// The bytes of a file body after its head. A file that ends early (or fails)
// ends the connection: its head has promised the whole length.
Task<error_code> write_file_body(tcp::socket& sock, const FileBody& file, ClientWaits& waits) {
  error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return ec;
  off_t offset = 0;
  const auto length = static_cast<off_t>(file.length());
  while (offset < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(length - offset, off_t{1} << 30));
    const ssize_t n = send_file_part(sock.native_handle(), file.fd(), &offset, want);
    if (n > 0) {
      waits.moved(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) co_return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
    if (!waits.begin()) co_return asio::error::timed_out;
    co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec));
    waits.end(ec, 0);
    if (waits.timed_out()) co_return asio::error::timed_out;
    if (ec) co_return ec;
  }
  co_return ec;
}

Task<error_code> write_response(tcp::socket& sock, const Request& req, Response& res, bool keep_alive,
                                ClientWaits& waits) {
  error_code ec;
  if (res.status < 100 || res.status > 999) res = text_response(500, "invalid response status");
  const unsigned version = req.version == 10 ? 10 : 11;
  const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  if (req.method == "HEAD" || no_body || res.file) {
    bhttp::response<bhttp::empty_body> m;
    fill_head(m, res, version, keep_alive);
    if (!no_body) {
      const std::string* explicit_length = res.headers.find("content-length");
      if (res.file) {
        m.content_length(res.file->length());
      } else if (explicit_length && valid_field_value(*explicit_length)) {
        m.set(bhttp::field::content_length, *explicit_length);
      } else {
        m.content_length(res.body.size());
      }
    }
    ec = co_await write_paced(sock, m, waits);
    if (!ec && res.file && req.method != "HEAD" && !no_body) ec = co_await write_file_body(sock, *res.file, waits);
    co_return ec;
  }
  bhttp::response<bhttp::string_body> m;
  fill_head(m, res, version, keep_alive);
  m.body() = std::move(res.body);
  m.content_length(m.body().size());
  co_return co_await write_paced(sock, m, waits);
}

// A reply that ends the connection, written before any handler ran; `text`
// is its plain-text body.
Task<void> write_simple(tcp::socket& sock, ClientWaits waits, unsigned status, std::string_view reason,
                        std::string_view text = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!text.empty()) out += "content-type: text/plain; charset=utf-8\r\n";
  out += "content-length: " + std::to_string(text.size()) + "\r\nconnection: close\r\n\r\n";
  out += text;
  (void)co_await write_paced(sock, out, waits);
}

// Closes at once, dropping what is unsent (the peer sees a reset): for a
// connection that took too long, or that gave way at the cap.
void abort_close(tcp::socket& sock) {
  error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

// Half-closes, then reads and drops what the client still sends for a
// while, so that closing does not reset the reply away. Runs on a strand of
// its own: the timer and the reads touch the socket from one chain only.
Task<void> linger_close(tcp::socket sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  auto alive = std::make_shared<bool>(true);
  auto linger_ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(linger_ex);
  timer.expires_after(kLingerTime);
  timer.async_wait([alive, &sock](const error_code& e) {
    if (!e && *alive) {
      error_code ignored;
      sock.cancel(ignored);
    }
  });
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < kLingerLimit) {
    std::size_t n = co_await sock.async_read_some(asio::buffer(scratch), asio::redirect_error(kAwait, ec));
    total += n;
  }
  *alive = false;
  timer.cancel();
  sock.close(ec);
}

// Hands the connection to linger_close: it leaves the cap's count now.
void linger_then_close(tcp::socket& sock, ConnSlot& slot) {
  slot.sock = nullptr;
  auto strand = asio::make_strand(sock.get_executor());
  asio::co_spawn(strand, linger_close(std::move(sock)), asio::detached);
}

// Every open connection of one listener.
struct ConnRegistry : std::enable_shared_from_this<ConnRegistry> {
  std::mutex mutex;
  std::list<std::shared_ptr<ConnSlot>> open;

  // Admits `slot` under `cap`: at the cap one connection is told to close
  // (make_room); false (refuse the new one) when none can be.
  bool admit(const std::shared_ptr<ConnSlot>& slot, std::size_t cap) {
    std::lock_guard lock(mutex);
    std::size_t live = 0;
    for (const auto& c : open) live += c->closing ? 0 : 1;
    if (live >= cap && !make_room_locked()) return false;
    open.push_back(slot);
    return true;
  }

  // Tells one connection to close: the longest idle one, else the one
  // furthest behind in its head, its body or taking its reply (a stream that
  // keeps ahead of its floor rate is not cut off, nor is one whose handler
  // runs). False when there is none.
  bool make_room() {
    std::lock_guard lock(mutex);
    return make_room_locked();
  }

  void remove(const std::shared_ptr<ConnSlot>& slot) {
    std::lock_guard lock(mutex);
    open.remove(slot);
  }

 private:
  bool make_room_locked() {
    const std::int64_t now = steady_ticks();
    std::shared_ptr<ConnSlot> idle, slow;
    std::int64_t idle_since = 0, slow_since = 0;
    std::uint64_t idle_epoch = 0, slow_epoch = 0;
    for (const auto& c : open) {
      if (c->closing) continue;
      // The epoch first: a phase that changes after it is read voids the order.
      const std::uint64_t epoch = c->epoch.load();
      const ConnPhase phase = c->phase.load();
      const std::int64_t since = c->since.load();
      if (phase == ConnPhase::kIdle) {
        if (!idle || since < idle_since) std::tie(idle, idle_since, idle_epoch) = std::tuple(c, since, epoch);
      } else if (phase != ConnPhase::kBusy && since <= now) {
        if (!slow || since < slow_since) std::tie(slow, slow_since, slow_epoch) = std::tuple(c, since, epoch);
      }
    }
    auto victim = idle ? idle : slow;
    if (!victim) return false;
    const std::uint64_t epoch = idle ? idle_epoch : slow_epoch;
    victim->closing = true;
    asio::post(victim->ex, [self = shared_from_this(), victim, epoch] {
      if (victim->sock && victim->epoch.load() == epoch) {
        victim->evicted = true;
        error_code ignored;
        victim->sock->cancel(ignored);
        return;
      }
      // Its wait ended before the word came: it carries on, and counts again.
      std::lock_guard lock(self->mutex);
      victim->closing = false;
    });
    return true;
  }
};

// Watches a connection whose request has been read whole while its handler
// runs: when the client closes, fires `signal`. Data from the client (a
// pipelined request) ends the watch without firing.
struct PeerWatch {
  std::shared_ptr<AbandonSignal> signal = std::make_shared<AbandonSignal>();
  std::shared_ptr<bool> active = std::make_shared<bool>(true);
  bool started = false;

  void start(tcp::socket& sock) {
    if (started) return;
    started = true;
    const int fd = sock.native_handle();
    sock.async_wait(tcp::socket::wait_read, [signal = signal, active = active, fd](const error_code& e) {
      if (e || !*active) return;
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) signal->fire();
    });
  }
  void stop(tcp::socket& sock) {
    if (!started || !*active) return;
    *active = false;
    error_code ignored;
    sock.cancel(ignored);
  }
};

Task<void> session(tcp::socket sock, std::shared_ptr<const Router> router, ServerLimits limits,
                   std::shared_ptr<ConnRegistry> registry, std::shared_ptr<ConnSlot> slot) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  slot->sock = &sock;
  auto deadline = std::make_shared<SessionDeadline>(sock.get_executor(), &sock);
  struct Leave {
    std::shared_ptr<ConnRegistry> registry;
    std::shared_ptr<ConnSlot> slot;
    std::shared_ptr<SessionDeadline> deadline;
    ~Leave() {
      slot->sock = nullptr;
      deadline->detach();
      registry->remove(slot);
    }
  } leave{registry, slot, deadline};
  auto reply_waits = [&] {
    return ClientWaits(Pace(limits.reply_write, limits.reply_bytes_per_second), deadline, slot, ConnPhase::kReply,
                       ConnPhase::kReply);
  };
  beast::flat_buffer buf(kConnectionBufferLimit);
  for (;;) {
    // Idle until the next request's first byte (unless it is already here).
    // An idle connection keeps no buffer.
    if (buf.size() == 0) {
      buf.shrink_to_fit();
      slot->enter(ConnPhase::kIdle);
      deadline->arm(limits.idle_keep_alive);
      co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
      deadline->disarm();
      if (ec) co_return;
    }
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    slot->enter(ConnPhase::kHead);
    deadline->arm(limits.header_read);
    co_await bhttp::async_read_header(sock, buf, parser, asio::redirect_error(kAwait, ec));
    deadline->disarm();
    slot->enter(ConnPhase::kBusy);
    if (ec) {
      if (slot->evicted) {
        abort_close(sock);
      } else if (ec == bhttp::error::header_limit) {
        co_await write_simple(sock, reply_waits(), 431, "Request Header Fields Too Large");
      } else if (ec == bhttp::error::bad_target) {
        // The router's word for the same refusal.
        co_await write_simple(sock, reply_waits(), 400, "Bad Request", "invalid request target");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                 ec != bhttp::error::partial_message) {
        co_await write_simple(sock, reply_waits(), 400, "Bad Request");
      }
      co_return;
    }
    auto& head = parser.get();
    Request req;
    req.received_at = std::chrono::steady_clock::now();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& f : head) {
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    bool expect_continue = false;
    if (req.version >= 11) {
      if (const std::string* e = req.headers.find("expect"); e && iequals(*e, "100-continue")) {
        expect_continue = true;
      }
    }
    bool keep_alive = head.keep_alive();
    // The only coding read here is chunked; any other leaves the body's end
    // unknown, and its bytes would be read as the next request. The parser
    // must read the list as chunked too.
    const TransferCoding coding = request_transfer_coding(req.headers);
    if (coding == TransferCoding::kUnsupported || (coding == TransferCoding::kChunked) != parser.chunked()) {
      co_await write_simple(sock, reply_waits(), 400, "Bad Request", "invalid transfer encoding");
      linger_then_close(sock, *slot);
      co_return;
    }
    auto body = std::make_shared<WireBody>(
        sock, buf, parser, expect_continue,
        ClientWaits(Pace(limits.body_read, limits.body_bytes_per_second), deadline, slot, ConnPhase::kBody,
                    ConnPhase::kBusy));
    req.body = body;

    // A request is abandoned when its client goes away once the request has
    // been read whole (at once, or when the handler reaches the body's end).
    PeerWatch peer;
    req.abandoned = peer.signal;
    if (body->done()) {
      peer.start(sock);
    } else {
      body->on_end([&peer, &sock] { peer.start(sock); });
    }

    Response res;
    try {
      res = co_await router->handle(req);
    } catch (...) {
      res = text_response(500, "Internal Server Error");
    }
    body->on_end(nullptr);
    peer.stop(sock);
    // A connection told to give way while its body was awaited gets no reply.
    if (slot->evicted) {
      body->detach();
      abort_close(sock);
      co_return;
    }
    // A body that missed its deadline is answered as such, whatever the
    // handler made of the failed read.
    if (body->timed_out()) res = text_response(408, "request body timeout");

    // The next request can only follow on this connection once this one's
    // body has been read to its end. A body left unread is not waited for:
    // the reply goes now and the connection ends.
    const bool body_done = body->done() && !body->broken();
    const bool body_broken = body->broken();
    body->detach();
    if (!body_done) keep_alive = false;

    auto waits = reply_waits();
    ec = co_await write_response(sock, req, res, keep_alive, waits);
    if (ec) {
      // Too slow a reader, gone, or told to give way: what is unsent goes.
      abort_close(sock);
      co_return;
    }
    if (!keep_alive) {
      if (!body_done && !body_broken) {
        linger_then_close(sock, *slot);
      } else {
        sock.shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return;
    }
  }
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

bool out_of_descriptors(const error_code& ec) { return ec == asio::error::no_descriptors || ec.value() == ENFILE; }

// The connections the process's descriptor limit leaves room for: each may
// hold its socket and a file it sends, beside a reserve for the rest of the
// process (its files, logs, outbound connections).
std::size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  constexpr rlim_t kReserve = 128;
  if (limit.rlim_cur > 2 * kReserve) return static_cast<std::size_t>((limit.rlim_cur - kReserve) / 2);
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 4));
}

}  // namespace

struct HttpListener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::shared_ptr<ConnRegistry> registry = std::make_shared<ConnRegistry>();
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

Task<Result<HttpListener>> HttpListener::adopt(TcpListener listener) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = listener.release();
  if (fd < 0) co_return fail("listener_register_failed", "no listening socket");
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    co_return fail("listener_register_failed", std::strerror(err));
  }
  auto impl = std::make_unique<Impl>(ex);
  error_code ec;
  impl->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail("listener_register_failed", ec.message());
  }
  impl->acceptor.non_blocking(true, ec);
  if (ec) co_return fail("listener_register_failed", ec.message());
  co_return HttpListener(std::move(impl));
}

Task<Result<void>> HttpListener::serve(std::shared_ptr<const Router> router, ServerLimits limits) {
  auto ex = impl_->acceptor.get_executor();
  const std::size_t cap = std::max<std::size_t>(1, std::min(limits.max_connections, descriptor_room()));
  error_code ec;
  for (;;) {
    // A connection is one chain of operations: its reads, writes and handler
    // steps follow each other, so it needs no strand of its own.
    // Connections are spread over the runtime's workers, each with an I/O
    // context of its own; outside a runtime they stay on this executor.
    AsyncRuntime* rt = AsyncRuntime::current();
    tcp::socket sock = rt ? tcp::socket(rt->connection_io()) : tcp::socket(ex);
    error_code aec;
    co_await impl_->acceptor.async_accept(sock, asio::redirect_error(kAwait, aec));
    if (aec) {
      if (transient_accept_error(aec)) {
        // Out of descriptors: one connection gives way as at the cap, so that
        // the ones waiting to be accepted get in.
        if (out_of_descriptors(aec)) (void)impl_->registry->make_room();
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(kAwait, ec));
        continue;
      }
      co_return fail("accept_failed", aec.message());
    }
    auto sock_ex = sock.get_executor();
    auto slot = std::make_shared<ConnSlot>();
    slot->ex = sock_ex;
    slot->enter(ConnPhase::kIdle);
    if (!impl_->registry->admit(slot, cap)) {
      sock.close(ec);  // at the cap with no connection to give way
      continue;
    }
    asio::co_spawn(sock_ex, session(std::move(sock), router, limits, impl_->registry, std::move(slot)),
                   asio::detached);
  }
}

Task<Result<void>> serve_http(TcpListener listener, std::shared_ptr<const Router> router,
                              ServerLimits limits) {
  auto adopted = co_await HttpListener::adopt(std::move(listener));
  if (!adopted) co_return std::unexpected(adopted.error());
  co_return co_await adopted->serve(std::move(router), limits);
}

}  // namespace orv::http
