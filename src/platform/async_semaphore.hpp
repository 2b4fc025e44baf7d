// A fair counting semaphore for coroutines: waiters receive permits in the
// order in which they started waiting, each with its own time limit.
//
// A permit is an owning object; destroying it gives the permit back and wakes
// the oldest waiter at once. Waiting holds no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/async_runtime.hpp"

namespace orv {

namespace detail {
struct SemaphoreCore;
}
namespace http {
class AbandonSignal;
}

// One permit of an AsyncSemaphore; moving transfers it, destruction returns it.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();
  // Gives the permit back now; the object becomes empty.
  void release();
  bool held() const { return core_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits at most `timeout` for one permit, behind every earlier waiter.
  // Returns nullopt when the limit passes first or the semaphore is closed.
  // A zero or negative limit only takes a free permit.
  Task<std::optional<SemaphorePermit>> acquire(std::chrono::nanoseconds timeout);
  // The same; the waiter also leaves the queue (nullopt) when `abandon` fires.
  Task<std::optional<SemaphorePermit>> acquire(std::chrono::nanoseconds timeout,
                                               std::shared_ptr<http::AbandonSignal> abandon);
  // Waits without a limit; nullopt only when the semaphore is closed.
  Task<std::optional<SemaphorePermit>> acquire();
  // Waits without a limit; nullopt when the semaphore is closed or `abandon`
  // fires first (the waiter then leaves the queue).
  Task<std::optional<SemaphorePermit>> acquire(std::shared_ptr<http::AbandonSignal> abandon);
  // Takes a free permit at once when no one is waiting.
  std::optional<SemaphorePermit> try_acquire();

  // Adds `n` permits (without permit objects), waking up to `n` waiters.
  void add_permits(std::size_t n);
  // Takes one permit that no object will return (used by counting queues);
  // same waiting rules as acquire().
  Task<bool> consume(std::chrono::nanoseconds timeout);
  // Takes one free permit for good, without waiting; false when none is free.
  bool try_acquire_consume();

  // Refuses every current and future waiter; held permits may still be returned.
  void close();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace orv
