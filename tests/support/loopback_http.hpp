// A router served on 127.0.0.1 for the length of a test, and a small HTTP/1.1
// client that speaks to it over a real loopback connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/unique_fd.hpp"

namespace orv::test {

// Serves `router` on 127.0.0.1 (a free port, or the listener handed in) with
// a runtime of its own; stops when destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::shared_ptr<const http::Router> router, unsigned workers = 2);
  // Builds the router once the port is known (for routers that check Host).
  explicit LoopbackServer(
      const std::function<std::shared_ptr<const http::Router>(std::uint16_t port)>& make_router,
      unsigned workers = 2);
  // Serves `router` within `limits` (deadlines, connection cap).
  LoopbackServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits, unsigned workers = 2);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const { return port_; }
  AsyncRuntime& runtime() { return *runtime_; }

 private:
  void start(const std::function<std::shared_ptr<const http::Router>(std::uint16_t port)>& make_router,
             const http::ServerLimits& limits, unsigned workers);
  std::unique_ptr<AsyncRuntime> runtime_;
  std::uint16_t port_ = 0;
};

struct HttpReply {
  int status = 0;  // 0: the connection ended before a whole reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of `name` (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One connection to 127.0.0.1:`port`; successive requests reuse it.
class HttpTestClient {
 public:
  explicit HttpTestClient(std::uint16_t port);
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends `raw` bytes (reading while sending) and reads one final reply.
  // `head` tells that the reply has no body (a HEAD request).
  HttpReply exchange(std::string_view raw, bool head = false);
  // Sends `raw`, then closes the sending side (the server sees the stream
  // end, for example inside a body) and reads one final reply.
  HttpReply exchange_then_close(std::string_view raw);
  // A request with Host 127.0.0.1:<port> (unless `headers` gives one) and
  // Content-Length for a non-empty body.
  HttpReply request(std::string_view method, std::string_view target,
                    const HeaderList& headers = {}, std::string_view body = {});
  // True until the server has closed the connection.
  bool open() const { return fd_.valid() && !peer_closed_; }
  std::uint16_t port() const { return port_; }

 private:
  bool read_some();
  UniqueFd fd_;
  std::uint16_t port_;
  bool peer_closed_ = false;
  std::string in_;
};

// A blocking TCP connection to 127.0.0.1:`port` with Nagle off: its
// descriptor (the caller closes it), or -1 when the connect fails.
int connect_loopback(std::uint16_t port);

// Builds the raw bytes of a request (as HttpTestClient::request sends them).
std::string raw_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body);

}  // namespace orv::test
