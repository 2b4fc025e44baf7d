#include "platform/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.hpp"

namespace orv {

Result<UniqueFd> tcp_connect(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  UniqueFd sock{::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!sock.valid()) return std::unexpected(last_os_error());
  if (::connect(sock.get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_os_error());
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(os_error(ETIMEDOUT));
      pollfd p{sock.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(last_os_error());
      if (ready > 0) break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      return std::unexpected(last_os_error());
    }
    if (err != 0) return std::unexpected(os_error(err));
  }
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return sock;
}

Result<UniqueFd> tcp_connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return tcp_connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
}

Result<void> tcp_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> set_socket_io_limits(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive) {
  auto set = [fd](int option, std::chrono::milliseconds limit) -> Result<void> {
    if (limit.count() <= 0) return {};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_os_error());
    return {};
  };
  if (auto r = set(SO_SNDTIMEO, send); !r) return r;
  return set(SO_RCVTIMEO, receive);
}

}  // namespace orv
