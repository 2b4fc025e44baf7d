// The asynchronous runtime of the service: an I/O context run by a set of
// worker threads, plus a blocking pool for file work and system queries.
//
// Coroutines are Boost.Asio awaitables; `Task<T>` names them so that headers
// need only this file, not the whole of Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "platform/error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace orv {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class AsyncRuntime {
 public:
  // Builds the runtime and starts its threads. `workers` 0 means one per
  // processor core; `blocking_threads` 0 means the default pool size.
  // Fails with "runtime_start_failed" when a thread cannot be started.
  static Result<std::unique_ptr<AsyncRuntime>> create(unsigned workers = 0,
                                                      unsigned blocking_threads = 0);
  ~AsyncRuntime();  // shutdown()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& io();
  unsigned worker_count() const;

  // Runs `task` on the runtime and blocks the calling thread (which must not
  // be a worker) until it ends; returns its result, or "task_dropped" when
  // the runtime is destroyed first.
  Result<void> block_on(Task<Result<void>> task);

  // Starts `task` on the runtime without waiting for it.
  void spawn(Task<void> task);

  // Lets every started task run to its end, then joins the workers; blocks
  // the caller (not a worker) until no work is left.
  void drain();

  // Stops the I/O context (pending tasks are dropped) and joins every thread.
  // Idempotent.
  void shutdown();

  // The runtime whose worker thread calls this, or nullptr.
  static AsyncRuntime* current();

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
  // own executor afterwards. `fn` must not throw.
  Task<void> run_blocking(std::function<void()> fn);

 private:
  AsyncRuntime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the blocking pool of the runtime whose worker calls this, and
// resumes afterwards; outside a runtime's workers (a test's own I/O context)
// `fn` runs inline. `fn` must not throw.
Task<void> run_blocking(std::function<void()> fn);

// Suspends the calling coroutine for `ms` milliseconds on its executor.
Task<void> sleep_for_ms(long long ms);

}  // namespace orv
