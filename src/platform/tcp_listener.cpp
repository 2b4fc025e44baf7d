#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/os_error.hpp"

namespace orv {

Result<TcpListener> TcpListener::bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  TcpListener listener(fd);
  // Lets a restart bind while old connections linger in TIME_WAIT; a port that
  // another socket is listening on is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd, 128) != 0) return std::unexpected(last_os_error());
  return listener;
}

Result<uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(last_os_error());
  }
  return ntohs(addr.sin_port);
}

}  // namespace orv
