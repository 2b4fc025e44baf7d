// The backend thread of the loopback service: it owns a multi-threaded async
// runtime, checks that the handed-over listener sits on the configured port,
// and blocks on the server until the server stops.
//
// The start-up may start the thread before the Python sidecar is accepted:
// the boot then builds what needs no sidecar (the application state, its
// clients, the first start-up stage) while the interpreter starts, and waits
// for the sidecar's port (SidecarPortHandOff) before its first step that can
// reach the sidecar. Nothing is served before the port is given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/tcp_listener.hpp"

namespace orv {

// The error code of a boot that stopped because its sidecar port was withdrawn.
inline constexpr std::string_view kSidecarPortWithdrawn = "sidecar_port_withdrawn";

// The sidecar's accepted port, handed from the start-up to a boot that began
// without it. Thread-safe; the first give or withdraw counts, later ones are
// ignored.
class SidecarPortHandOff {
 public:
  // Hands over the port the sidecar listens on; wakes the waiting boot.
  void give(uint16_t port);
  // No port will come (the start-up failed): the boot stops without serving.
  void withdraw();
  // Blocks until give or withdraw. The port, or nothing after withdraw.
  std::optional<uint16_t> wait();

  // Called by the backend thread as its last step, whatever ended it.
  void thread_ended();
  // Waits up to `limit_ms` for thread_ended; true once the thread has ended.
  bool wait_thread_end(uint64_t limit_ms);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool decided_ = false;
  std::optional<uint16_t> port_;
  bool ended_ = false;
};

// The body of the backend thread. Takes the chart front-end folder and the
// bound listener (blocking mode; owned from now on, closed on every path),
// and, when the sidecar is not yet accepted, the hand-off that brings its
// port (null: the environment's port is final). Returns when the server has
// stopped or could not start; every failure but a withdrawn port is written
// to standard error ("inproc backend runtime failed: ..." or "inproc backend
// stopped: ..."). Its last step is `sidecar->thread_ended()`.
void backend_runtime_thread(std::filesystem::path front_end_dir, TcpListener listener,
                            std::shared_ptr<SidecarPortHandOff> sidecar = nullptr);

// The thread's top-level routine: reads the runtime environment, checks that
// the listener's port equals its `inproc_port` (else the error text
// "reserved Inproc port mismatch: config=<p> listener=<q>"), then boots
// (backend_server_boot, with `sidecar`).
Task<Result<void>> reserved_port_check(std::filesystem::path front_end_dir, TcpListener listener,
                                       std::shared_ptr<SidecarPortHandOff> sidecar = nullptr);

}  // namespace orv
