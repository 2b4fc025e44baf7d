#include "platform/async_mutex.hpp"

namespace orv {

Task<AsyncLockGuard> AsyncMutex::lock() {
  // The semaphore is never closed, so the wait always ends with the permit.
  auto permit = co_await sem_.acquire();
  co_return std::move(*permit);
}

}  // namespace orv
