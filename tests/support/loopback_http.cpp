#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/http_message.hpp"
#include "platform/http_server.hpp"

namespace orv::test {

namespace {

// A guard against a broken server hanging the whole test run; never a
// measured limit.
constexpr int kPollGuardMs = 20000;

}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<const http::Router> router, unsigned workers)
    : LoopbackServer([&router](std::uint16_t) { return router; }, workers) {}

LoopbackServer::LoopbackServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits,
                               unsigned workers) {
  start([&router](std::uint16_t) { return router; }, limits, workers);
}

LoopbackServer::LoopbackServer(
    const std::function<std::shared_ptr<const http::Router>(std::uint16_t port)>& make_router,
    unsigned workers) {
  start(make_router, {}, workers);
}

void LoopbackServer::start(const std::function<std::shared_ptr<const http::Router>(std::uint16_t port)>& make_router,
                           const http::ServerLimits& limits, unsigned workers) {
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error("listen: " + listener.error().message);
  auto port = listener->local_port();
  if (!port) throw std::runtime_error("port: " + port.error().message);
  port_ = *port;
  auto rt = AsyncRuntime::create(workers, 2);
  if (!rt) throw std::runtime_error("runtime: " + rt.error().message);
  runtime_ = std::move(*rt);
  runtime_->spawn([](TcpListener l, std::shared_ptr<const http::Router> r, http::ServerLimits lim) -> Task<void> {
    auto ended = co_await http::serve_http(std::move(l), std::move(r), lim);
    (void)ended;
  }(std::move(*listener), make_router(port_), limits));
}

LoopbackServer::~LoopbackServer() { runtime_->shutdown(); }

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return &v;
  }
  return nullptr;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += http::iequals(k, name) ? 1 : 0;
  return n;
}

int connect_loopback(std::uint16_t port) {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd.release();
}

HttpTestClient::HttpTestClient(std::uint16_t port) : fd_(connect_loopback(port)), port_(port) {
  if (!fd_.valid()) throw std::runtime_error("connect");
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

bool HttpTestClient::read_some() {
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n > 0) {
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peer_closed_ = true;
  return false;
}

namespace {

// Parses one reply from the front of `in`; returns the bytes it used, 0 when
// more input is needed. `closed` lets a body without a length end at close.
std::size_t parse_reply(const std::string& in, bool head, bool closed, HttpReply& out) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  HttpReply r;
  std::string_view head_text(in.data(), end);
  auto line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    auto next = head_text.find("\r\n", pos);
    if (next == std::string_view::npos) next = head_text.size();
    std::string_view line = head_text.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = next + 2;
  }
  std::size_t body_start = end + 4;
  if (r.status < 200) {
    out = r;
    return body_start;  // an interim reply; the caller reads on
  }
  if (head || r.status == 204 || r.status == 304) {
    out = r;
    return body_start;
  }
  if (const std::string* te = r.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    std::size_t p = body_start;
    for (;;) {
      auto le = in.find("\r\n", p);
      if (le == std::string::npos) return 0;
      std::size_t size = std::strtoul(in.substr(p, le - p).c_str(), nullptr, 16);
      if (size == 0) {
        auto fin = in.find("\r\n\r\n", le);
        if (fin == std::string::npos) return 0;
        out = r;
        return fin + 4;
      }
      if (in.size() < le + 2 + size + 2) return 0;
      r.body.append(in, le + 2, size);
      p = le + 2 + size + 2;
    }
  }
  if (const std::string* cl = r.header("content-length")) {
    std::size_t len = std::strtoull(cl->c_str(), nullptr, 10);
    if (in.size() < body_start + len) return 0;
    r.body = in.substr(body_start, len);
    out = r;
    return body_start + len;
  }
  if (!closed) return 0;
  r.body = in.substr(body_start);
  out = r;
  return in.size();
}

}  // namespace

HttpReply HttpTestClient::exchange(std::string_view raw, bool head) {
  std::size_t sent = 0;
  for (;;) {
    HttpReply reply;
    std::size_t used = parse_reply(in_, head, peer_closed_, reply);
    if (used > 0) {
      in_.erase(0, used);
      if (reply.status >= 200) return reply;
      continue;  // 100 Continue: keep reading (and sending)
    }
    if (peer_closed_) return HttpReply{};
    pollfd p{fd_.get(), POLLIN, 0};
    if (sent < raw.size()) p.events |= POLLOUT;
    int rc = ::poll(&p, 1, kPollGuardMs);
    if (rc <= 0) return HttpReply{};
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_some();
    if ((p.revents & POLLOUT) && sent < raw.size()) {
      ssize_t n = ::send(fd_.get(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sent = raw.size();  // the server stopped reading; its reply may still come
      }
    }
  }
}

HttpReply HttpTestClient::exchange_then_close(std::string_view raw) {
  for (std::size_t sent = 0; sent < raw.size();) {
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, kPollGuardMs) <= 0) return HttpReply{};
    ssize_t n = ::send(fd_.get(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // the server stopped reading; its reply may still come
    }
  }
  ::shutdown(fd_.get(), SHUT_WR);
  return exchange({});
}

std::string raw_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || http::iequals(k, "host");
    has_length = has_length || http::iequals(k, "content-length") ||
                 http::iequals(k, "transfer-encoding");
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() && !has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

HttpReply HttpTestClient::request(std::string_view method, std::string_view target,
                                  const HeaderList& headers, std::string_view body) {
  return exchange(raw_request(port_, method, target, headers, body), method == "HEAD");
}

}  // namespace orv::test
