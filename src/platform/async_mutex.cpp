#include "platform/async_mutex.hpp"

namespace orv {

Task<AsyncLockGuard> AsyncMutex::lock() {
  // The semaphore is never closed, so the wait always ends with the permit.
  auto permit = co_await sem_.acquire();
  co_return std::move(*permit);
}

Task<std::optional<AsyncLockGuard>> AsyncMutex::lock(std::shared_ptr<http::AbandonSignal> abandon) {
  co_return co_await sem_.acquire(std::move(abandon));
}

}  // namespace orv
