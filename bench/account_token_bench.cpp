// Bearer tokens per second on the fresh path of account_access_token (the
// session is valid for an hour: the thread's copy checked against two version
// stamps, a clock read, a copy of the token, no lock and no network), on 1 and
// on 8 threads that share one session, beside a reference in the same run:
// the lock/unlock pairs of a locked read on two plain std::mutexes (session,
// then suspension reason) with the same copy of the token.
#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/account/account_refresh.hpp"
#include "backend/core/state.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"

namespace {

constexpr int kCallsPerIteration = 1000;
const std::string kToken(256, 'x');

orv::AppState& bench_state() {
  static orv::AppStateHandle state = [] {
    orv::AppStateInputs in;
    in.secret_store = std::make_shared<orv::MemorySecretStore>();
    auto s = orv::make_app_state(std::move(in));
    auto session = s->account_session.lock();
    (*session)->access_token = kToken;
    (*session)->account_id = "bench-user";
    (*session)->access_expires_at = orv::system_task_clock().wall_secs() + 3600;
    return s;
  }();
  return *state;
}

void BM_FreshAccessToken(benchmark::State& st) {
  orv::AppState& state = bench_state();
  boost::asio::io_context ctx;
  size_t bytes = 0;
  for (auto _ : st) {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kCallsPerIteration; ++i) {
            auto token = co_await orv::account::account_access_token(state);
            if (!token) std::abort();
            bytes += token->size();
            benchmark::DoNotOptimize(token);
          }
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations() * kCallsPerIteration);
}

struct ReferenceSession {
  std::mutex session_mutex;
  std::mutex reason_mutex;
  bool signed_in_elsewhere = false;
  std::optional<std::string> reason;
  std::string token = kToken;
};

void BM_TwoMutexReference(benchmark::State& st) {
  static ReferenceSession ref;
  size_t bytes = 0;
  for (auto _ : st) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      std::string token;
      bool elsewhere;
      {
        std::lock_guard lock(ref.session_mutex);
        elsewhere = ref.signed_in_elsewhere;
        token = ref.token;
      }
      bool suspended;
      {
        std::lock_guard lock(ref.reason_mutex);
        suspended = ref.reason.has_value();
      }
      if (elsewhere || suspended) std::abort();
      bytes += token.size();
      benchmark::DoNotOptimize(token);
    }
  }
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations() * kCallsPerIteration);
}

// What one awaited call costs on its own: a coroutine that returns a copy of
// the token, without locks or clock (explains the part of the fresh path
// that the mutex reference does not have).
orv::Task<orv::Result<std::string>> bench_copy_token() { co_return kToken; }

void BM_AwaitedCopyOnly(benchmark::State& st) {
  boost::asio::io_context ctx;
  size_t bytes = 0;
  for (auto _ : st) {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kCallsPerIteration; ++i) {
            auto token = co_await bench_copy_token();
            bytes += token->size();
            benchmark::DoNotOptimize(token);
          }
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations() * kCallsPerIteration);
}

BENCHMARK(BM_FreshAccessToken)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AwaitedCopyOnly)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TwoMutexReference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
