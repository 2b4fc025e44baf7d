#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace orv::test {
namespace {

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Reads from fd into buf until `pred` says enough or the peer closes.
bool read_more(int fd, std::string& buf, const std::atomic<bool>& stopping) {
  char tmp[16384];
  // Bytes already waiting are taken without a poll first.
  if (ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT); n > 0) {
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return false;
  }
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

bool FakeRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return true;
  return false;
}

std::string render_reply_head(const FakeReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    if (iequal(k, "content-length")) has_length = true;
    head += k + ": " + v + "\r\n";
  }
  if (reply.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!has_length && !reply.no_content_length)
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.close_after || reply.no_content_length) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

struct FakeHttpServer::Impl {
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};
  std::atomic<FakeWrites> writes{FakeWrites::kWhole};
  mutable std::mutex mutex;
  FakeHandler handler;
  std::vector<FakeRequest> recorded;
  std::thread acceptor;
  std::vector<std::thread> workers;

  void serve(int fd) {
    std::string buf;
    bool nagle = false;  // accepted with TCP_NODELAY
    while (!stopping) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buf, stopping)) return;
      }
      FakeRequest req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t c = line.find(':');
        if (c != std::string::npos) {
          std::string v = line.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, c), v);
        }
        pos = e + 2;
      }
      if (iequal(req.header("transfer-encoding"), "chunked")) {
        while (true) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos)
            if (!read_more(fd, buf, stopping)) return;
          size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
          while (buf.size() < le + 2 + size + 2)
            if (!read_more(fd, buf, stopping)) return;
          req.body.append(buf, le + 2, size);
          buf.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (req.has_header("content-length")) {
        size_t len = std::stoul(req.header("content-length"));
        while (buf.size() < len)
          if (!read_more(fd, buf, stopping)) return;
        req.body = buf.substr(0, len);
        buf.erase(0, len);
      }
      FakeHandler h;
      {
        std::lock_guard lock(mutex);
        recorded.push_back(req);
        h = handler;
      }
      FakeReply reply = h ? h(req) : FakeReply{404};
      if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);
      std::string reply_head = render_reply_head(reply);
      const bool split = writes.load() == FakeWrites::kHeadThenBody;
      if (split != nagle) {
        nagle = split;
        const int no_delay = nagle ? 0 : 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      }
      const bool whole = !split && !reply.chunked && reply.dribble_bytes == 0 &&
                         reply.truncate_body_at >= reply.body.size();
      if (whole && req.method != "HEAD") {
        // The whole reply in one write.
        if (!send_all(fd, reply_head + reply.body)) return;
      } else if (!send_all(fd, reply_head)) {
        return;
      }
      if (!whole && req.method != "HEAD") {
        std::string body = reply.body;
        bool truncated = reply.truncate_body_at < body.size();
        if (truncated) body.resize(reply.truncate_body_at);
        size_t step = reply.dribble_bytes > 0 ? reply.dribble_bytes : (body.empty() ? 1 : body.size());
        for (size_t off = 0; off < body.size(); off += step) {
          std::string piece = body.substr(off, step);
          if (reply.chunked) {
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
            piece = len + piece + "\r\n";
          }
          if (!send_all(fd, piece)) return;
          if (reply.dribble_delay.count() > 0 && off + step < body.size())
            std::this_thread::sleep_for(reply.dribble_delay);
        }
        if (truncated) return;
        if (reply.chunked && !send_all(fd, std::string("0\r\n\r\n"))) return;
      }
      if (reply.close_after || reply.no_content_length || iequal(req.header("connection"), "close")) return;
    }
  }
};

FakeHttpServer::FakeHttpServer(FakeHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // A real server's accept queue: a burst of connections (a hundred forwards
  // each probing first) waits for the acceptor instead of losing SYNs to a
  // full queue, which would cost each a 1 s retransmission.
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, SOMAXCONN) != 0)
    throw std::runtime_error("fake server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++impl->accepted;
      std::lock_guard lock(impl->mutex);
      impl->workers.emplace_back([impl, fd] {
        impl->serve(fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
}

FakeReply ReplyHold::wait(FakeReply reply) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  cv_.wait(lock, [&] { return open_; });
  --waiting_;
  cv_.notify_all();  // the destructor may wait for the last waiter to leave
  return reply;
}

ReplyHold::~ReplyHold() {
  std::unique_lock lock(mutex_);
  open_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return waiting_ == 0; });
}

void ReplyHold::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

size_t ReplyHold::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

int FakeHttpServer::port() const { return impl_->port; }
std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

size_t FakeHttpServer::connections_accepted() const { return impl_->accepted; }

void FakeHttpServer::set_handler(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeHttpServer::set_writes(FakeWrites writes) { impl_->writes = writes; }

}  // namespace orv::test
