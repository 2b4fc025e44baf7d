// Real proxies on loopback for tests: tinyproxy (HTTP) and danted (SOCKS5),
// each started on a free port with a private configuration and stopped when
// the object is destroyed.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv::test {

class LoopbackProxy {
 public:
  enum class Kind { kHttp, kSocks5 };
  // Starts the proxy; the error text tells why it could not (program missing,
  // did not come up).
  static std::expected<LoopbackProxy, std::string> start(Kind kind);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>".
  std::string url() const;
  std::string log_text() const;

 private:
  Kind kind_ = Kind::kHttp;
  std::shared_ptr<TempDir> dir_;
  std::shared_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A loopback target outside the loopback-direct rule: 127.0.0.1 in its
// IPv6-mapped form, so that requests really cross the proxy.
inline std::string proxied_loopback_url(int port, const std::string& path = "/") {
  return "http://[::ffff:127.0.0.1]:" + std::to_string(port) + path;
}

}  // namespace orv::test
