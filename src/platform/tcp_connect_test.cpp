#include "platform/tcp_connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_listener.hpp"

namespace orv {
namespace {

// A listener on 127.0.0.1 with the given backlog that never accepts.
struct Listener {
  explicit Listener(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(TcpConnect, ConnectsRefusesAndGivesUpAtItsLimit) {
  using std::chrono::milliseconds;
  // A listener: connected, in blocking mode.
  Listener open(16);
  auto ok = tcp_connect_loopback(open.port, milliseconds(2'000));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(set_socket_io_limits(ok->get(), milliseconds(500), milliseconds(500)));
  // A peer that went away: an error, not SIGPIPE (which would end the test).
  UniqueFd peer{::accept4(open.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_TRUE(peer.valid());
  linger reset{1, 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  peer.reset();
  Result<void> sent;
  for (int i = 0; i < 100 && sent; ++i) sent = tcp_send_all(ok->get(), std::string(4096, 'x'));
  EXPECT_FALSE(sent);

  // Nothing listens: refused at once.
  std::uint16_t closed = 0;
  {
    auto gone = TcpListener::bind_loopback(0);
    ASSERT_TRUE(gone);
    closed = *gone->local_port();
  }
  auto refused = tcp_connect_loopback(closed, milliseconds(2'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "connection_refused");

  // A listener that does not accept: once its queue is full, a connection
  // waits in the kernel, and the call gives up at its limit.
  Listener full(0);
  std::vector<UniqueFd> queued;
  std::optional<Error> last;
  for (int i = 0; i < 64 && !last; ++i) {
    auto r = tcp_connect_loopback(full.port, milliseconds(300));
    if (r) {
      queued.push_back(std::move(*r));
    } else {
      last = r.error();
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, "timed_out") << last->message;
  EXPECT_FALSE(queued.empty());
}

}  // namespace
}  // namespace orv
