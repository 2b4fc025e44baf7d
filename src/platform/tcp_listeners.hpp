// Which processes listen on a local TCP port, read from /proc/net/tcp{,6}
// and the socket descriptors in /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv {

// The inodes of the sockets listening on `port` in one /proc/net table.
void listening_inodes(const char* table, uint16_t port, std::set<std::string>& inodes);

// Process ids (above 1) holding a socket that listens on TCP `port` (IPv4 or
// IPv6, any local address).
std::vector<pid_t> tcp_listener_pids(uint16_t port);

// The same, giving up (nothing) once `deadline` has passed during the walk.
std::optional<std::vector<pid_t>> tcp_listener_pids_until(uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline);

}  // namespace orv
