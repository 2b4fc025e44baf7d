#include "platform/async_semaphore.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/http_message.hpp"

namespace asio = boost::asio;

namespace orv {

// Every waiter and every permit points at the core, so a semaphore destroyed
// while permits are out stays valid until the last of them is gone.
namespace detail {
struct SemaphoreCore : std::enable_shared_from_this<SemaphoreCore> {
  struct Waiter {
    std::move_only_function<void(bool)> wake;  // posts the coroutine's resumption
    std::unique_ptr<asio::steady_timer> timer;  // touched only under `mu`
    bool done = false;
  };

  mutable std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Gives one permit to the oldest waiter, or back to the pool.
  void give_back(std::size_t n) {
    std::vector<std::move_only_function<void(bool)>> wakes;
    {
      std::lock_guard lock(mu);
      while (n > 0 && !queue.empty()) {
        auto w = std::move(queue.front());
        queue.pop_front();
        w->done = true;
        if (w->timer) w->timer->cancel();
        wakes.push_back(std::move(w->wake));
        --n;
      }
      permits += n;
    }
    for (auto& wake : wakes) wake(true);
  }

  // Takes `w` out of the queue unless it was served already; it resumes with false.
  void withdraw(const std::shared_ptr<Waiter>& w) {
    std::move_only_function<void(bool)> wake_now;
    {
      std::lock_guard lock(mu);
      if (w->done) return;
      w->done = true;
      std::erase(queue, w);
      if (w->timer) w->timer->cancel();
      wake_now = std::move(w->wake);
    }
    wake_now(false);
  }

  Task<bool> wait(std::chrono::nanoseconds timeout, bool limited,
                  std::shared_ptr<http::AbandonSignal> abandon = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto watch = std::make_shared<std::uint64_t>(0);
    // The initiation is a named object: a capturing lambda written inside the
    // co_await expression is destroyed twice by this compiler.
    auto initiate = [self, ex, timeout, limited, abandon, watch](auto handler) {
          // The resumption is always posted, never run inside this call.
          auto wake = [h = std::move(handler)](bool ok) mutable {
            auto hex = asio::get_associated_executor(h);
            asio::post(hex, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
          };
          std::unique_lock lock(self->mu);
          if (self->closed) {
            lock.unlock();
            wake(false);
            return;
          }
          if (self->permits > 0) {
            --self->permits;
            lock.unlock();
            wake(true);
            return;
          }
          if (limited && timeout <= std::chrono::nanoseconds::zero()) {
            lock.unlock();
            wake(false);
            return;
          }
          auto w = std::make_shared<Waiter>();
          w->wake = std::move(wake);
          if (limited) {
            w->timer = std::make_unique<asio::steady_timer>(ex);
            w->timer->expires_after(timeout);
            w->timer->async_wait([self, w](const boost::system::error_code&) { self->withdraw(w); });
          }
          self->queue.push_back(w);
          lock.unlock();
          // Subscribed without the lock: a signal that has fired runs this at once.
          if (abandon) *watch = abandon->subscribe([self, w] { self->withdraw(w); });
        };
    bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        initiate, asio::use_awaitable);
    if (abandon) abandon->forget(*watch);
    co_return granted;
  }
};
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::move(other.core_)) {}
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
SemaphorePermit::~SemaphorePermit() { release(); }
void SemaphorePermit::release() {
  if (auto core = std::move(core_)) core->give_back(1);
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>()) {
  core_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() { close(); }

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::chrono::nanoseconds timeout) {
  const bool granted = co_await core_->wait(timeout, true);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core_);
}

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::chrono::nanoseconds timeout,
                                                             std::shared_ptr<http::AbandonSignal> abandon) {
  const bool granted = co_await core_->wait(timeout, true, std::move(abandon));
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core_);
}

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() {
  const bool granted = co_await core_->wait(std::chrono::nanoseconds::zero(), false);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core_);
}

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::shared_ptr<http::AbandonSignal> abandon) {
  const bool granted = co_await core_->wait(std::chrono::nanoseconds::zero(), false, std::move(abandon));
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core_);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->permits == 0) return std::nullopt;
    --core_->permits;
  }
  return SemaphorePermit(core_);
}

void AsyncSemaphore::add_permits(std::size_t n) { core_->give_back(n); }

Task<bool> AsyncSemaphore::consume(std::chrono::nanoseconds timeout) {
  const bool granted = co_await core_->wait(timeout, timeout != std::chrono::nanoseconds::max());
  co_return granted;
}

bool AsyncSemaphore::try_acquire_consume() {
  std::lock_guard lock(core_->mu);
  if (core_->permits == 0) return false;
  --core_->permits;
  return true;
}

void AsyncSemaphore::close() {
  std::vector<std::move_only_function<void(bool)>> wakes;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    for (auto& w : core_->queue) {
      w->done = true;
      if (w->timer) w->timer->cancel();
      wakes.push_back(std::move(w->wake));
    }
    core_->queue.clear();
  }
  for (auto& wake : wakes) wake(false);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->permits;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(core_->mu);
  return core_->queue.size();
}


}  // namespace orv
