/*
 * Runs the loopback backend on its own thread and lets its boot start before the sidecar's port is
 * known. The thread body builds the runtime, blocks on the port check and the server boot, then
 * shuts the runtime down. The hand-off object is shared with the start-up and carries two
 * independent facts under one mutex and one condition variable: the port decision and the end of
 * the thread.
 */
#include "backend/mod.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "backend/core/runtime_env.hpp"
#include "backend/server.hpp"

namespace orv {

void SidecarPortHandOff::give(uint16_t port) {
  {
    // The lock ends before the notify, so a woken waiter does not run straight into a held mutex.
    std::lock_guard lock(mutex_);
    if (decided_) return;
    decided_ = true;
    port_ = port;
  }
  changed_.notify_all();
}

void SidecarPortHandOff::withdraw() {
  {
    std::lock_guard lock(mutex_);
    if (decided_) return;
    // port_ stays empty, which is how wait() tells a withdrawal from a given port.
    decided_ = true;
  }
  changed_.notify_all();
}

std::optional<uint16_t> SidecarPortHandOff::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a decision made before the wait began as well as spurious wake-ups.
  changed_.wait(lock, [this] { return decided_; });
  return port_;
}

void SidecarPortHandOff::thread_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool SidecarPortHandOff::wait_thread_end(uint64_t limit_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return ended_; });
}

Task<Result<void>> reserved_port_check(std::filesystem::path front_end_dir, TcpListener listener,
                                       std::shared_ptr<SidecarPortHandOff> sidecar) {
  RuntimeEnv env = read_runtime_env(front_end_dir);
  auto port = listener.local_port();
  if (!port) co_return std::unexpected(port.error());  // the listener closes with this frame
  if (*port != env.inproc_port) {
    co_return fail("reserved_port_mismatch", "reserved Inproc port mismatch: config=" +
                                                 std::to_string(env.inproc_port) +
                                                 " listener=" + std::to_string(*port));
  }
  co_return co_await backend_server_boot(std::move(env), std::move(listener), std::move(sidecar));
}

void backend_runtime_thread(std::filesystem::path front_end_dir, TcpListener listener,
                            std::shared_ptr<SidecarPortHandOff> sidecar) {
  auto runtime = AsyncRuntime::create();
  if (!runtime) {
    std::fprintf(stderr, "inproc backend runtime failed: %s\n", runtime.error().message.c_str());
    listener.close();  // closed before the start-up hears of the end
    if (sidecar) sidecar->thread_ended();
    return;
  }
  // sidecar is copied, not moved, because thread_ended() still needs it below.
  auto result = (*runtime)->block_on(reserved_port_check(std::move(front_end_dir), std::move(listener), sidecar));
  // A withdrawn port is the start-up's own failure, which it reports itself.
  if (!result && result.error().code != kSidecarPortWithdrawn) {
    std::fprintf(stderr, "inproc backend stopped: %s\n", result.error().message.c_str());
  }
  (*runtime)->shutdown();
  // Comes after shutdown(), so whoever sees the end knows the runtime is already down.
  if (sidecar) sidecar->thread_ended();
}

}  // namespace orv
