// A multi-producer, multi-consumer queue between threads and coroutines:
// senders never wait, receivers wait asynchronously (in arrival order) for
// the next value.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/async_semaphore.hpp"

namespace orv {

template <class T>
class AsyncChannel {
 public:
  AsyncChannel() : items_(0) {}

  // Queues `value`; returns false (and drops it) when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    items_.add_permits(1);
    return true;
  }

  // Waits at most `timeout` for the next value. Returns nullopt when the limit
  // passes, or when the channel is closed and every queued value was taken.
  Task<std::optional<T>> receive(
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) {
    bool ready = co_await items_.consume(timeout);
    std::lock_guard lock(mu_);
    if (!ready && !closed_) co_return std::nullopt;
    if (queue_.empty()) co_return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    co_return value;
  }

  // Takes the next value when one is queued.
  std::optional<T> try_receive() {
    if (!items_.try_acquire_consume()) return std::nullopt;
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Refuses further sends; receivers drain what is queued, then get nullopt.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    items_.close();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  AsyncSemaphore items_;  // one permit per queued value
};

}  // namespace orv
