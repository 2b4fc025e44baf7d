// An HTTPS peer for tests: a throw-away CA and a server certificate for one
// host name, made with the openssl command at test time, served by
// `openssl s_server -www` on a loopback port.
#pragma once

#include <chrono>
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
  // `ca_name` is the CA's common name (two fixtures whose CAs share a name
  // are not strangers to a verifier).
  static std::expected<TlsFixture, std::string> start(const std::string& host,
                                                      const std::string& ca_name = "Orvanta Test CA");

  int port() const { return port_; }
  std::string ca_file() const { return (dir_->path() / "ca.pem").string(); }
  std::string cert_file() const { return (dir_->path() / "server.pem").string(); }
  std::string key_file() const { return (dir_->path() / "server.key").string(); }

  // A further server certificate signed by this fixture's CA, for `host`
  // (a DNS name; 127.0.0.1 is always added), valid from now + `not_before`
  // to now + `not_after` (negative offsets lie in the past). Files are
  // <name>.pem and <name>.key in the fixture's folder.
  struct Issued {
    std::string cert_file;
    std::string key_file;
  };
  std::expected<Issued, std::string> issue(const std::string& name, const std::string& host,
                                           std::chrono::seconds not_before, std::chrono::seconds not_after) const;

 private:
  std::shared_ptr<TempDir> dir_;
  std::shared_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace orv::test
