// A bound, listening TCP socket on the loopback interface, owned by value.
//
// The start-up binds the service port itself and keeps the listener open until
// it hands it to the thread that serves it, so no other process can take the
// port in between. The socket is in blocking mode; the server adopts the
// descriptor with release().
#pragma once

#include <cstdint>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

class TcpListener {
 public:
  TcpListener() = default;  // the socket closes with the listener when still owned

  // Binds 127.0.0.1:`port` (0 lets the system choose) and listens.
  // Returns the listener, or the operating system's error (`address_in_use`, ...).
  static Result<TcpListener> bind_loopback(uint16_t port);

  // Returns the port the socket is bound to, or the operating system's error.
  Result<uint16_t> local_port() const;

  // True while a descriptor is owned.
  bool is_open() const { return fd_.valid(); }
  int native_handle() const { return fd_.get(); }

  // Gives up ownership: returns the descriptor (or -1) and leaves this empty.
  int release() { return fd_.release(); }

  // Closes the socket now.
  void close() { fd_.reset(); }

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace orv
