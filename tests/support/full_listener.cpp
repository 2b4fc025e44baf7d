#include "support/full_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/tcp_connect.hpp"

namespace orv::test {

FullListener::FullListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 0) != 0)
    return;
  socklen_t len = sizeof addr;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  port_ = ntohs(addr.sin_port);
  // The kernel takes a few connections past the queue's length; the first
  // connect that does not complete within its limit shows the queue full.
  for (int i = 0; i < 64 && !full_; ++i) {
    auto connection = tcp_connect_loopback(port_, std::chrono::milliseconds(300));
    full_ = !connection;
    if (connection) queued_.push_back(std::move(*connection));
  }
}

}  // namespace orv::test
