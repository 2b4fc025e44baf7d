// The asynchronous runtime of the service: one I/O context per worker
// thread, a blocking pool for file work and system queries, and a pool of
// its own for outbound HTTP exchanges, so that file work never queues behind
// a slow or silent outside service.
//
// Coroutines are Boost.Asio awaitables; `Task<T>` names them so that headers
// need only this file, not the whole of Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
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
  // Builds the runtime and starts its threads, each running an I/O context
  // of its own. `workers` 0 means one per processor core; `blocking_threads`
  // and `outbound_threads` 0 mean the default pool sizes.
  // Fails with "runtime_start_failed" when a thread cannot be started.
  static Result<std::unique_ptr<AsyncRuntime>> create(unsigned workers = 0, unsigned blocking_threads = 0,
                                                      unsigned outbound_threads = 0);
  ~AsyncRuntime();  // shutdown()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The context of general tasks (block_on, spawn).
  boost::asio::io_context& io();
  // The context for the next connection, in turn over every worker.
  boost::asio::io_context& connection_io();
  // The runtime whose worker runs the calling thread, or nullptr.
  static AsyncRuntime* current();
  unsigned worker_count() const;
  // This runtime's number, never given to another runtime of the process
  // (an address can be reused once a runtime is gone; the number is not).
  std::uint64_t serial() const;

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

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
  // own executor afterwards. `fn` must not throw.
  Task<void> run_blocking(std::function<void()> fn);

  // As run_blocking, but resumes at the latest after `limit`: true when `fn`
  // returned in time. `fn` keeps running after a give-up, so it owns what it touches.
  Task<bool> run_blocking_for(std::chrono::milliseconds limit, std::function<void()> fn);

  // As run_blocking and run_blocking_for, on the outbound pool: for a blocking
  // HTTP exchange with an outside peer (never file work).
  Task<void> run_outbound(std::function<void()> fn);
  Task<bool> run_outbound_for(std::chrono::milliseconds limit, std::function<void()> fn);

 private:
  AsyncRuntime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the blocking pool of the runtime whose worker calls this, and
// resumes afterwards; outside a runtime's workers (a test's own I/O context)
// `fn` runs inline. `fn` must not throw.
Task<void> run_blocking(std::function<void()> fn);

// run_blocking with a bound: resumes when `fn` has returned (true) or `limit`
// has passed (false; `fn` runs on to its end and must own what it touches).
// Outside a runtime's workers `fn` runs inline and the answer is true.
Task<bool> run_blocking_for(std::chrono::milliseconds limit, std::function<void()> fn);

// Runs a blocking outbound HTTP exchange `fn` on the outbound pool of the
// calling worker's runtime and resumes afterwards (inline outside a runtime).
Task<void> run_outbound(std::function<void()> fn);

// run_outbound with a bound, as run_blocking_for.
Task<bool> run_outbound_for(std::chrono::milliseconds limit, std::function<void()> fn);

// Suspends the calling coroutine for `ms` milliseconds on its executor.
Task<void> sleep_for_ms(long long ms);

}  // namespace orv
