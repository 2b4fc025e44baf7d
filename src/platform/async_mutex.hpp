// An asynchronous mutual-exclusion lock for coroutines: lockers are served in
// arrival order and may hold the lock across awaits (network exchanges).
#pragma once

#include "platform/async_semaphore.hpp"

namespace orv {

// The held lock; destroying it unlocks.
using AsyncLockGuard = SemaphorePermit;

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  // Waits until the lock is free, behind earlier lockers.
  Task<AsyncLockGuard> lock();
  // The same, unless `abandon` fires first: then the wait is withdrawn (nullopt).
  Task<std::optional<AsyncLockGuard>> lock(std::shared_ptr<http::AbandonSignal> abandon);
  // Takes the lock when it is free and no one waits; nullopt otherwise.
  std::optional<AsyncLockGuard> try_lock() { return sem_.try_acquire(); }
  bool locked() const { return sem_.available() == 0; }
  // Lockers waiting behind the holder.
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace orv
