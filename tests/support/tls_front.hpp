// A TLS terminator on a loopback port for tests: accepts TLS with the given
// certificate and relays the plain bytes to a loopback HTTP fake, so that
// any scripted fake can be reached over HTTPS.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace orv::test {

class TlsFront {
 public:
  // Listens on 127.0.0.1 at a free port; each connection is relayed to
  // 127.0.0.1:`backend_port` once its handshake succeeded.
  static std::expected<std::unique_ptr<TlsFront>, std::string> start(int backend_port, const std::string& cert_file,
                                                                     const std::string& key_file);
  ~TlsFront();
  int port() const;

 private:
  TlsFront();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::test
