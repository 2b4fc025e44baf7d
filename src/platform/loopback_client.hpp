// HTTP/1.1 client for peers on this machine's loopback interface (the Python
// sidecar, the service's own routes), run on the async runtime's own sockets:
// no thread is held while an exchange waits. Connections are kept alive and
// pooled per I/O context and port. An exchange has a deadline for the reply
// head and one for the body, may stream its request body as it arrives, and
// ends early when its caller's flag is set or its abandon signal fires.
// Targets are sent byte for byte as given (no normalisation). Traffic that
// leaves the machine uses the curl client of outbound_http.hpp instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::net {

struct LoopbackRequest {
  using Clock = std::chrono::steady_clock;

  std::string method = "GET";
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string target = "/";
  // Sent in order after Host (127.0.0.1:<port>) and, unless named here,
  // Accept: */*. Framing headers are the client's own: leave them out.
  std::vector<http::Header> headers;
  // Sent with Content-Length; an empty body of a method other than GET and
  // HEAD is announced as Content-Length: 0.
  std::string body;
  // When set, replaces `body`: passed on as it arrives, with Content-Length
  // when the stream announces its length, else chunked.
  std::shared_ptr<http::BodyStream> body_stream;

  // The reply head must be complete by `head_deadline`; the body within
  // `body_limit` (0: none) of the head; everything by `deadline`.
  Clock::time_point head_deadline = Clock::time_point::max();
  std::chrono::milliseconds body_limit{0};
  Clock::time_point deadline = Clock::time_point::max();
  // The most body bytes taken (0: no limit); a longer or longer-announced
  // body ends the exchange as "body_too_large", after `head_status`.
  std::size_t max_body_bytes = 0;
  // Polled: set to true (any thread) to end the exchange as "cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // Fires: the exchange ends at once as "cancelled".
  std::shared_ptr<http::AbandonSignal> abandon;
  // Free room kept after a body of announced length (a decoder's padding),
  // so that the body can be decoded in place without a copy.
  std::size_t body_tail_room = 0;
  // When set, receives the reply's status as soon as its head arrived, also
  // when the exchange then fails reading the body. Must outlive the send.
  int* head_status = nullptr;
  // The same for the head's headers (in arrival order, names as sent).
  std::vector<http::Header>* head_headers = nullptr;
};

struct LoopbackResponse {
  int status = 0;
  std::vector<http::Header> headers;  // in arrival order, names as sent
  std::string body;
};

struct LoopbackClientLimits {
  std::chrono::seconds idle_keep{30};  // idle pooled connections older than this are closed
  std::size_t max_idle_per_port = 64;  // per I/O context
};

// Failure codes (Error::code): `request_failed` (a header or target that
// cannot be sent), `connect_failed`, `head_timeout`, `body_timeout`, `timeout`
// (the overall deadline), `send_failed`, `recv_failed`, `body_too_large`,
// `cancelled`.
class LoopbackClient {
 public:
  explicit LoopbackClient(LoopbackClientLimits limits = {});
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends the request on a pooled (or new) connection from the calling
  // coroutine's executor and reads the whole reply. A pooled connection that
  // the peer closed while idle is replaced once, for idempotent methods
  // without a streamed body and only before any reply byte arrived.
  Task<Result<LoopbackResponse>> send(LoopbackRequest request);

  // Connections opened so far, and idle ones in the pools (for tests).
  std::size_t connections_opened() const;
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::net
