// Serves a Router over HTTP/1.1 on a listening TCP socket: keep-alive,
// pipelined requests, streamed request bodies, `Expect: 100-continue`, HEAD
// without a body. The wire work is Boost.Beast, kept inside http_server.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_router.hpp"

namespace orv::http {

// Accepts connections on `listen_fd` and serves each with `router` until
// accepting fails. Takes ownership of the descriptor, which may be handed
// over bound and in blocking mode: it is switched to non-blocking, set
// listening and closed on every path. Returns the I/O error that ended
// serving ("listener_register_failed", "accept_failed"); never success while
// the runtime runs.
Task<Result<void>> serve_http(int listen_fd, std::shared_ptr<const Router> router);

// Binds a blocking TCP listener on 127.0.0.1:`port` (0: any free port) and
// starts listening; returns the descriptor (close-on-exec) or "listen_failed".
Result<int> listen_loopback_tcp(std::uint16_t port);

// The local port of a bound socket, or "socket_address_failed".
Result<std::uint16_t> socket_local_port(int fd);

}  // namespace orv::http
