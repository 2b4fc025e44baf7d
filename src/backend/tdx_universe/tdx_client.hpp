// The TDX quote-server client: one TCP connection per server, one request at a
// time, each step under its own time limit (connect 3 s, write 5 s, each header
// and body read 5 s by default). Runs as coroutines on the caller's Asio
// executor and never blocks a thread; one connection belongs to one coroutine,
// which must run on a strand when the context has several threads. Errors are texts as in tdx_protocol.hpp;
// a connection is not used again after an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/core/connection_evidence.hpp"
#include "backend/tdx_universe/tdx_protocol.hpp"

namespace orv::tdx {

// Per-step time limits, the limit of one server's whole fetch (from the
// connect to the last page: every step is cut short by what is left of it)
// and the name lookup; tests shorten and replace them.
struct TdxTimeLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds whole{120000};
  AddrInfoFn lookup;  // empty: the system's getaddrinfo
};

// An open, set-up connection and its request-id counter (1 after opening,
// never 0 after wrapping).
class TdxConnection {
 public:
  TdxConnection(TdxConnection&&) noexcept;
  TdxConnection& operator=(TdxConnection&&) noexcept;
  ~TdxConnection();

  const TdxEndpoint& endpoint() const;
  // The id the next request will carry.
  std::uint32_t next_request_id() const;
  // Sets the counter (for tests of the wrap-around).
  void set_next_request_id(std::uint32_t id);

  struct Impl;

 private:
  friend boost::asio::awaitable<Result<TdxConnection>> open_tdx_connection(TdxEndpoint, TdxTimeLimits);
  friend boost::asio::awaitable<Result<std::vector<std::uint8_t>>> tdx_exchange_request(
      TdxConnection&, std::uint16_t, std::span<const std::uint8_t>);
  explicit TdxConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Resolves and connects (the first address that accepts wins) within the
// connect limit, the lookup a blocking task given up on when the limit runs
// out (it then finishes on its own), then sends the setup request (id 1) and requires a reply of at
// least 189 bytes. "tdx_connect_timeout: h:p", "tdx_connect: h:p: ...",
// "tdx_handshake_payload_too_short: host=h:p bytes=n".
boost::asio::awaitable<Result<TdxConnection>> open_tdx_connection(TdxEndpoint endpoint, TdxTimeLimits limits = {});

// One request and its answer: reads up to 8 frames and returns the body of the
// one whose id and command match; inflates compressed bodies first.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> tdx_exchange_request(TdxConnection& connection,
                                                                              std::uint16_t command,
                                                                              std::span<const std::uint8_t> body);

// The number of securities of `market` on `date` (yyyymmdd, China date).
boost::asio::awaitable<Result<std::uint16_t>> request_security_count(TdxConnection& connection, TdxMarket market,
                                                                     std::uint32_t date);

// One page of up to 1,600 records from `start`.
boost::asio::awaitable<Result<std::vector<TdxSecurityRecord>>> request_security_page(TdxConnection& connection,
                                                                                     TdxMarket market,
                                                                                     std::uint32_t start);

// Every record of `market` in reply order: the count, then pages until it is
// reached; an empty page before that, or more records than counted, fails.
boost::asio::awaitable<Result<std::vector<TdxSecurityRecord>>> list_market_securities(TdxConnection& connection,
                                                                                      TdxMarket market,
                                                                                      std::uint32_t date);

}  // namespace orv::tdx
