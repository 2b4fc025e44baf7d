// A bound, listening TCP socket on the loopback interface, owned by value.
//
// The start-up binds the service port itself and keeps the listener open until
// it hands it to the thread that serves it, so no other process can take the
// port in between. The socket is in blocking mode; the server adopts the
// descriptor with release().
#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace orv {

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();  // closes the socket when still owned

  // Binds 127.0.0.1:`port` (0 lets the system choose) and listens.
  // Returns the listener, or the operating system's error (`address_in_use`, ...).
  static Result<TcpListener> bind_loopback(uint16_t port);

  // Returns the port the socket is bound to, or the operating system's error.
  Result<uint16_t> local_port() const;

  // True while a descriptor is owned.
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  // Gives up ownership: returns the descriptor (or -1) and leaves this empty.
  int release();

  // Closes the socket now.
  void close();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orv
