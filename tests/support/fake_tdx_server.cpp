#include "support/fake_tdx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace orv::test {
namespace {

void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FakeTdxServer::FakeTdxServer(FakeTdxScript script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake TDX server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeTdxServer::~FakeTdxServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<FakeTdxRequest> FakeTdxServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeTdxServer::accept_loop() {
  int connection = 0;
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, c = connection++] { serve(fd, c); });
  }
}

void FakeTdxServer::serve(int fd, int connection) {
  for (;;) {
    std::uint8_t head[12];
    if (!read_all(fd, head, sizeof head)) return;
    FakeTdxRequest req;
    req.marker = head[0];
    req.id = get32(head + 1);
    req.flag = head[5];
    req.stored_length = get16(head + 6);
    req.plain_length = get16(head + 8);
    req.command = get16(head + 10);
    req.body.resize(req.stored_length >= 2 ? req.stored_length - 2u : 0u);
    if (!req.body.empty() && !read_all(fd, req.body.data(), req.body.size())) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    for (const auto& step : script_(req, connection)) {
      switch (step.kind) {
        case FakeTdxStep::Kind::send:
          if (!write_all(fd, step.bytes.data(), step.bytes.size())) return;
          break;
        case FakeTdxStep::Kind::stall: {
          // Hold the connection open and silent until the server stops.
          std::uint8_t sink[256];
          while (!stopping_ && ::recv(fd, sink, sizeof sink, 0) > 0) {
          }
          return;
        }
        case FakeTdxStep::Kind::close:
          ::shutdown(fd, SHUT_RDWR);
          return;
      }
    }
  }
}

std::vector<std::uint8_t> FakeTdxServer::zlib(std::span<const std::uint8_t> bytes) {
  uLongf len = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::uint8_t> out(len);
  if (compress2(out.data(), &len, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> FakeTdxServer::raw_reply(std::uint32_t magic, std::uint32_t id, std::uint16_t command,
                                                   std::uint16_t stored_length, std::uint16_t plain_length,
                                                   std::span<const std::uint8_t> stored) {
  std::vector<std::uint8_t> out;
  put32(out, magic);
  out.push_back(0x1C);
  put32(out, id);
  out.push_back(0x00);
  put16(out, command);
  put16(out, stored_length);
  put16(out, plain_length);
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

std::vector<std::uint8_t> FakeTdxServer::reply(std::uint32_t id, std::uint16_t command,
                                               std::span<const std::uint8_t> body, bool compress) {
  auto plain = static_cast<std::uint16_t>(body.size());
  if (!compress) return raw_reply(7654321, id, command, plain, plain, body);
  auto z = zlib(body);
  if (z.size() == body.size()) return raw_reply(7654321, id, command, plain, plain, body);
  return raw_reply(7654321, id, command, static_cast<std::uint16_t>(z.size()), plain, z);
}

std::array<std::uint8_t, 37> fake_security_record(std::string_view code, std::string_view name_bytes) {
  std::array<std::uint8_t, 37> r{};
  std::memcpy(r.data(), code.data(), std::min<std::size_t>(code.size(), 6));
  std::memcpy(r.data() + 8, name_bytes.data(), std::min<std::size_t>(name_bytes.size(), 16));
  return r;
}

FakeTdxScript serve_markets(FakeTdxMarkets m) {
  return [m = std::move(m)](const FakeTdxRequest& req, int) -> std::vector<FakeTdxStep> {
    std::vector<std::uint8_t> body;
    switch (req.command) {
      case 0x000D: body.assign(m.setup_bytes, 0x5A); break;
      case 0x044E: {
        auto it = m.markets.find(get16(req.body.data()));
        put16(body, it == m.markets.end() ? 0 : static_cast<std::uint16_t>(it->second.size()));
        body.push_back(0);  // further bytes the client ignores
        break;
      }
      case 0x044D: {
        auto it = m.markets.find(get16(req.body.data()));
        std::uint32_t start = get32(req.body.data() + 2);
        std::vector<std::array<std::uint8_t, 37>> page;
        if (it != m.markets.end())
          for (std::uint32_t i = start; i < it->second.size() && page.size() < m.page_size; ++i)
            page.push_back(it->second[i]);
        put16(body, static_cast<std::uint16_t>(page.size()));
        for (const auto& r : page) body.insert(body.end(), r.begin(), r.end());
        break;
      }
      default: return {{FakeTdxStep::Kind::close, {}}};
    }
    return {{FakeTdxStep::Kind::send, FakeTdxServer::reply(req.id, req.command, body, m.compress)}};
  };
}

}  // namespace orv::test
