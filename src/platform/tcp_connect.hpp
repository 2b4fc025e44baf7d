// Opening a TCP connection with a time limit and sending on it, for the few
// raw exchanges with peers on this machine (the service's own routes, the
// Python sidecar) that do not run on the async runtime. A plain connect() has
// no limit of its own: to a listener whose queue is full it waits for the
// kernel's retries, minutes. A plain write() to a peer that went away raises
// SIGPIPE, which ends the process.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

// Connects a new close-on-exec TCP socket to `addr` (`len` bytes), waiting at
// most `limit`. Returns the connected socket in blocking mode, or the system's
// error: `timed_out` when the limit passed, `connection_refused` and the other
// os_error codes otherwise.
Result<UniqueFd> tcp_connect(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit);

// tcp_connect to 127.0.0.1:`port`.
Result<UniqueFd> tcp_connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// Sends all of `bytes` on the socket without raising SIGPIPE, resuming after
// signals. Returns the system's error; a send limit that passed is `timed_out`.
Result<void> tcp_send_all(int fd, std::string_view bytes);

// Sets the socket's limits for one send and one receive (SO_SNDTIMEO,
// SO_RCVTIMEO); a limit of 0 leaves that one unset. Returns the system's error.
Result<void> set_socket_io_limits(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive);

}  // namespace orv
