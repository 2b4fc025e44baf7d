#include "platform/async_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http_message.hpp"
#include "platform/stop_signals.hpp"

namespace asio = boost::asio;

namespace orv {

namespace {
constexpr unsigned kDefaultBlockingThreads = 16;
// Outbound exchanges wait on peers, not on the machine: a silent service holds
// a thread for its whole deadline, so this pool is wider than the file pool.
constexpr unsigned kDefaultOutboundThreads = 32;
thread_local AsyncRuntime* current_runtime = nullptr;

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// afterwards, never on a pool thread.
Task<void> run_on_pool(asio::thread_pool& pool, std::function<void()>& fn) {
  auto ex = pool.get_executor();
  auto initiate = [ex, &fn](auto handler) {
    asio::post(ex, [h = std::move(handler), &fn]() mutable {
      fn();
      auto resume = asio::get_associated_executor(h);
      asio::post(resume, std::move(h));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

// As run_on_pool, resuming at the latest after `limit`; true when `fn` returned in time.
Task<bool> run_on_pool_for(asio::thread_pool& pool, std::chrono::milliseconds limit, std::function<void()> fn) {
  // The timer stays in this frame; the pool's completion reaches it through
  // the caller's executor (one thread), so a give-up and a late completion
  // never touch it at once, and a late one finds it gone.
  struct Race {
    asio::any_io_executor ex;
    asio::steady_timer* timer = nullptr;
    bool done = false;
  };
  auto race = std::make_shared<Race>();
  race->ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(race->ex);
  timer.expires_after(limit);
  race->timer = &timer;
  asio::post(pool.get_executor(), [race, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it owned is freed here, on the pool
    auto ex = race->ex;
    asio::post(ex, [race] {
      race->done = true;
      if (race->timer) race->timer->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  race->timer = nullptr;
  co_return race->done;
}
}  // namespace

// One I/O context per worker thread: a context run by a single thread needs
// no locking inside, and connections spread over the contexts scale with the
// cores. General tasks run on the first context.
struct AsyncRuntime::Impl {
  // Fired first thing in shutdown(); the workers publish it to their tasks.
  std::shared_ptr<http::AbandonSignal> stop = std::make_shared<http::AbandonSignal>();
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::thread_pool> blocking;
  std::unique_ptr<asio::thread_pool> outbound;
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  bool stopped = false;
  std::uint64_t serial = 0;
};

namespace {
std::atomic<std::uint64_t> g_next_runtime_serial{1};
}  // namespace

AsyncRuntime::AsyncRuntime() : impl_(std::make_unique<Impl>()) { impl_->serial = g_next_runtime_serial.fetch_add(1); }

AsyncRuntime::~AsyncRuntime() { shutdown(); }

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::create(unsigned workers, unsigned blocking_threads,
                                                           unsigned outbound_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = kDefaultBlockingThreads;
  if (outbound_threads == 0) outbound_threads = kDefaultOutboundThreads;
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  try {
    rt->impl_->blocking = std::make_unique<asio::thread_pool>(blocking_threads);
    rt->impl_->outbound = std::make_unique<asio::thread_pool>(outbound_threads);
    for (unsigned i = 0; i < workers; ++i) {
      rt->impl_->ios.push_back(std::make_unique<asio::io_context>(1));
      rt->impl_->work.push_back(asio::make_work_guard(*rt->impl_->ios.back()));
    }
    for (unsigned i = 0; i < workers; ++i) {
      rt->impl_->workers.emplace_back([io = rt->impl_->ios[i].get(), self = rt.get(), stop = rt->impl_->stop] {
        current_runtime = self;
        set_current_runtime_stop_signal(stop);
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // A task that throws must not take the whole runtime down; the
            // coroutine that threw has already ended.
          }
        }
      });
    }
  } catch (const std::exception& e) {
    return fail("runtime_start_failed", e.what());
  }
  return rt;
}

asio::io_context& AsyncRuntime::io() { return *impl_->ios.front(); }

AsyncRuntime* AsyncRuntime::current() { return current_runtime; }

asio::io_context& AsyncRuntime::connection_io() {
  std::size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return *impl_->ios[i % impl_->ios.size()];
}

std::uint64_t AsyncRuntime::serial() const { return impl_->serial; }

unsigned AsyncRuntime::worker_count() const {
  return static_cast<unsigned>(impl_->workers.size());
}

Result<void> AsyncRuntime::block_on(Task<Result<void>> task) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  asio::co_spawn(*impl_->ios.front(), std::move(task),
                 [done](std::exception_ptr ep, Result<void> r) {
                   if (ep) {
                     std::string what = "task failed";
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     done->set_value(fail("task_failed", what));
                     return;
                   }
                   done->set_value(std::move(r));
                 });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The runtime was destroyed with the task still pending.
    return fail("task_dropped", "the runtime stopped before the task ended");
  }
}

void AsyncRuntime::spawn(Task<void> task) {
  asio::co_spawn(*impl_->ios.front(), std::move(task), asio::detached);
}

void AsyncRuntime::drain() {
  impl_->work.clear();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
}

void AsyncRuntime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop->fire();
  impl_->work.clear();
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  for (auto* pool : {impl_->blocking.get(), impl_->outbound.get()}) {
    if (!pool) continue;
    pool->stop();
    pool->join();
  }
}

Task<void> AsyncRuntime::run_blocking(std::function<void()> fn) { co_await run_on_pool(*impl_->blocking, fn); }

Task<bool> AsyncRuntime::run_blocking_for(std::chrono::milliseconds limit, std::function<void()> fn) {
  co_return co_await run_on_pool_for(*impl_->blocking, limit, std::move(fn));
}

Task<void> AsyncRuntime::run_outbound(std::function<void()> fn) { co_await run_on_pool(*impl_->outbound, fn); }

Task<bool> AsyncRuntime::run_outbound_for(std::chrono::milliseconds limit, std::function<void()> fn) {
  co_return co_await run_on_pool_for(*impl_->outbound, limit, std::move(fn));
}

namespace {

// Runs `fn` through `run` of the calling worker's runtime, or inline outside one.
Task<void> run_on_current(Task<void> (AsyncRuntime::*run)(std::function<void()>), std::function<void()> fn) {
  if (AsyncRuntime* rt = AsyncRuntime::current()) {
    co_await (rt->*run)(std::move(fn));
  } else {
    fn();
  }
}

// As run_on_current, for the bounded forms; inline the answer is true.
Task<bool> run_on_current_for(Task<bool> (AsyncRuntime::*run)(std::chrono::milliseconds, std::function<void()>),
                              std::chrono::milliseconds limit, std::function<void()> fn) {
  if (AsyncRuntime* rt = AsyncRuntime::current()) co_return co_await (rt->*run)(limit, std::move(fn));
  fn();
  co_return true;
}

}  // namespace

Task<void> run_blocking(std::function<void()> fn) {
  co_await run_on_current(&AsyncRuntime::run_blocking, std::move(fn));
}

Task<bool> run_blocking_for(std::chrono::milliseconds limit, std::function<void()> fn) {
  co_return co_await run_on_current_for(&AsyncRuntime::run_blocking_for, limit, std::move(fn));
}

Task<void> run_outbound(std::function<void()> fn) {
  co_await run_on_current(&AsyncRuntime::run_outbound, std::move(fn));
}

Task<bool> run_outbound_for(std::chrono::milliseconds limit, std::function<void()> fn) {
  co_return co_await run_on_current_for(&AsyncRuntime::run_outbound_for, limit, std::move(fn));
}

Task<void> sleep_for_ms(long long ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace orv
