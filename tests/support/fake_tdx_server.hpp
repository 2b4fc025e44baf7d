// A scriptable TDX quote server on 127.0.0.1 (port 0), for client tests. Each
// request the server reads is handed to the script, which answers with steps:
// bytes to send (whole frames, foreign frames, half frames), a stall (nothing
// more on this connection until the server stops) or a close.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace orv::test {

struct FakeTdxRequest {
  std::uint8_t marker = 0;
  std::uint32_t id = 0;
  std::uint8_t flag = 0;
  std::uint16_t stored_length = 0;
  std::uint16_t plain_length = 0;
  std::uint16_t command = 0;
  std::vector<std::uint8_t> body;
};

struct FakeTdxStep {
  enum class Kind { send, stall, close } kind = Kind::send;
  std::vector<std::uint8_t> bytes;
};

// `connection` counts accepted connections from 0.
using FakeTdxScript = std::function<std::vector<FakeTdxStep>(const FakeTdxRequest&, int connection)>;

class FakeTdxServer {
 public:
  explicit FakeTdxServer(FakeTdxScript script);
  ~FakeTdxServer();
  FakeTdxServer(const FakeTdxServer&) = delete;
  FakeTdxServer& operator=(const FakeTdxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request read so far, in arrival order.
  std::vector<FakeTdxRequest> requests() const;

  // A reply frame; `compress` stores the body as a zlib stream.
  static std::vector<std::uint8_t> reply(std::uint32_t id, std::uint16_t command, std::span<const std::uint8_t> body,
                                         bool compress = false);
  // A reply frame with every header field given (magic, lengths) and raw stored bytes.
  static std::vector<std::uint8_t> raw_reply(std::uint32_t magic, std::uint32_t id, std::uint16_t command,
                                             std::uint16_t stored_length, std::uint16_t plain_length,
                                             std::span<const std::uint8_t> stored);
  static std::vector<std::uint8_t> zlib(std::span<const std::uint8_t> bytes);

 private:
  void accept_loop();
  void serve(int fd, int connection);

  FakeTdxScript script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<FakeTdxRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// One 37-byte security record: code bytes (up to 6) and name bytes (up to 16).
std::array<std::uint8_t, 37> fake_security_record(std::string_view code, std::string_view name_bytes);

// A well-behaved server: setup answers `setup_bytes` bytes, counts and pages
// come from `markets` (market id -> records), `page_size` records per page,
// bodies compressed when `compress`.
struct FakeTdxMarkets {
  std::map<std::uint16_t, std::vector<std::array<std::uint8_t, 37>>> markets;
  std::uint32_t page_size = 1600;
  bool compress = true;
  std::size_t setup_bytes = 189;
};
FakeTdxScript serve_markets(FakeTdxMarkets markets);

}  // namespace orv::test
