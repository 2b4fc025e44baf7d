// An HTTPS peer for tests: a throw-away CA and a server certificate for one
// host name, made with the openssl command at test time, served by
// `openssl s_server -www` on a loopback port.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace orv::test {

class TlsFixture {
 public:
  // Makes the CA and certificate and starts the server; the error text tells
  // why it could not (no openssl, the server did not come up).
  static std::expected<TlsFixture, std::string> start(const std::string& host);

  int port() const { return port_; }
  std::string ca_file() const { return (dir_->path() / "ca.pem").string(); }
  std::string cert_file() const { return (dir_->path() / "server.pem").string(); }
  std::string key_file() const { return (dir_->path() / "server.key").string(); }

 private:
  std::shared_ptr<TempDir> dir_;
  std::shared_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace orv::test
