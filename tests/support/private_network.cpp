#include "support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace orv::test {

std::optional<std::string> run_in_private_network(const std::function<void()>& body) {
  std::optional<std::string> refused;
  // A namespace belongs to the thread that made it (and the threads it
  // starts), so the test's own thread keeps the machine's network.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    const UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &lo) != 0) {
      refused = std::string("the private loopback interface cannot be read: ") + std::strerror(errno);
      return;
    }
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &lo) != 0) {
      refused = std::string("the private loopback interface cannot be brought up: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return refused;
}

std::optional<std::uint64_t> tcp_ext_counter(std::string_view name) {
  // thread-self: the counters of this thread's namespace, not the process's.
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string names, values;
  while (std::getline(in, names)) {
    if (!names.starts_with("TcpExt:") || !std::getline(in, values)) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value)
      if (key == name) return std::stoull(value);
  }
  return std::nullopt;
}

}  // namespace orv::test
