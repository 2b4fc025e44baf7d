// Serves a Router over HTTP/1.1 on a listening TCP socket: keep-alive,
// pipelined requests, streamed request bodies, deadlines for idle connections,
// request heads, request bodies and replies, a cap on open connections,
// `Expect: 100-continue`, HEAD without a body. The wire work is Boost.Beast,
// kept inside http_server.cpp.
//
// Memory per connection is bounded: an idle one holds no read buffer, a head
// is read into at most 68 KiB, and bodies are read into the handler's own
// buffers.
//
// Refused before any handler, each answered 400 and the connection closed: a
// head the parser cannot read (a target byte outside printable ASCII: "invalid
// request target"), and a Transfer-Encoding other than chunked alone ("invalid
// transfer encoding"). A reply given while the request's body is still unread
// goes out at once and ends the connection; the body is not waited for. A body
// that misses its deadline is answered 408 "request body timeout" and ends the
// connection. A reply that misses its deadline (a client that does not read)
// ends the connection with a reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_router.hpp"
#include "platform/tcp_listener.hpp"

namespace orv::http {

// What a connection may hold: a local process cannot keep connections open
// until the file limit is reached.
struct ServerLimits {
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds header_read{15000};
  // Waiting for the next request (or the first one) on an open connection.
  std::chrono::milliseconds idle_keep_alive{75000};
  // Each wait for more of a request body (its first bytes too).
  std::chrono::milliseconds body_read{15000};
  // The floor rate of a body: all its waits together may last `body_read`
  // plus one second for every this many bytes of it received.
  std::uint64_t body_bytes_per_second = 64 * 1024;
  // Each wait for the client to take more of a reply.
  std::chrono::milliseconds reply_write{15000};
  // The floor rate of a reply, as `body_bytes_per_second` is of a body.
  std::uint64_t reply_bytes_per_second = 64 * 1024;
  // Open connections, and never more than (descriptor limit - 128) / 2: each
  // may hold a socket and a file it sends. At the cap a new one makes
  // another close: the longest-idle one, else the one furthest behind in its
  // head, its body or taking its reply (time waited on the client less what
  // its bytes earn at the floor rate). A connection whose handler runs, or
  // that keeps ahead of its floor, is not cut off; when every one is such,
  // the new one is refused. Running out of descriptors makes one give way too.
  std::size_t max_connections = 2048;
};

// A listening socket registered with the async runtime, ready to serve.
class HttpListener {
 public:
  // Takes ownership of a bound, listening socket (blocking mode is fine),
  // switches it to non-blocking mode and registers it with the calling
  // coroutine's executor. Fails with "listener_register_failed" (the socket
  // is then closed).
  static Task<Result<HttpListener>> adopt(TcpListener listener);

  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();  // closes the socket

  // Accepts connections and serves each with `router` within `limits` until
  // accepting fails; returns that error ("accept_failed"), never success
  // while the runtime runs.
  Task<Result<void>> serve(std::shared_ptr<const Router> router, ServerLimits limits = {});

 private:
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// adopt() then serve().
Task<Result<void>> serve_http(TcpListener listener, std::shared_ptr<const Router> router,
                              ServerLimits limits = {});

}  // namespace orv::http
