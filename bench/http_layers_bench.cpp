// Per-request cost of the service's layer stack in process (no sockets):
// GET /health through every layer, a refused protected request, and a
// protected request that passes to the fallback, beside the bare router
// (the same dispatch with no layers) as the reference on this machine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backend/routes/runtime_info.hpp"
#include "backend/server.hpp"

namespace {

using namespace orv;

constexpr std::uint16_t kPort = 9001;
constexpr const char* kToken = "YmVuY2htYXJrLXRva2VuLWZvci10aGUtbGF5ZXItc3RhY2s";

// A protected path that no route serves: it reaches the fallback, which
// answers it from the page file of the same path.
constexpr const char* kFallbackPath = "/api/sync/x/y/z";

// A page folder holding kFallbackPath as a page file, so that the fallback
// answers it from disk (no sidecar runs here); removed at exit.
const std::filesystem::path& bench_page_folder() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/orv-layers-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(name) ? name : "/tmp";
    const std::filesystem::path file = dir / std::string_view(kFallbackPath).substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_page_folder(), ec);
    });
    return dir;
  }();
  return folder;
}

AppStateHandle bench_state() {
  AppStateInputs in;
  in.runtime.inproc_port = kPort;
  in.runtime.local_history_token = kToken;
  in.runtime.resource_dir = bench_page_folder();
  return make_app_state(std::move(in));
}

http::Request make_request(const char* target, bool with_token) {
  http::Request req;
  req.method = "GET";
  req.target = target;
  req.headers.add("Host", "127.0.0.1:9001");
  req.headers.add("User-Agent", "bench");
  req.headers.add("Accept", "*/*");
  if (with_token) req.headers.add("x-ov-local-auth", kToken);
  return req;
}

// Runs the loop inside one coroutine on this thread, so that each iteration
// is exactly one pass through the router.
void run(benchmark::State& st, const http::Router& router, const char* target, bool token,
         unsigned want_status) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : st) {
          http::Request req = make_request(target, token);
          http::Response res = co_await router.handle(req);
          if (res.status != want_status) {
            const std::string why = "unexpected status " + std::to_string(res.status) + " for " + target;
            st.SkipWithError(why.c_str());
            break;
          }
          benchmark::DoNotOptimize(res.body.data());
        }
      },
      boost::asio::detached);
  io.run();
}

void BM_BareRouterHealth(benchmark::State& st) {
  http::Router router;
  router.route("/health", {"GET"}, [](http::Request&) -> Task<http::Response> {
    co_return health_response();
  });
  run(st, router, "/health", false, 200);
}

void BM_LayerStackHealth(benchmark::State& st) {
  auto router = build_router(bench_state());
  run(st, *router, "/health", false, 200);
}

void BM_LayerStackProtectedRefused(benchmark::State& st) {
  auto router = build_router(bench_state());
  run(st, *router, "/api/user/profile", false, 403);
}

// One pass through the router, outside any measurement.
http::Response one_reply(const http::Router& router, const char* target, bool token) {
  boost::asio::io_context io;
  http::Response out;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        http::Request req = make_request(target, token);
        out = co_await router.handle(req);
      },
      boost::asio::detached);
  io.run();
  return out;
}

void BM_LayerStackProtectedToFallback(benchmark::State& st) {
  auto router = build_router(bench_state());
  // What is measured: a path refused without the token, and with it the
  // page file's bytes from the fallback (not a route's answer).
  const http::Response refused = one_reply(*router, kFallbackPath, false);
  const http::Response served = one_reply(*router, kFallbackPath, true);
  if (refused.status != 403 || served.status != 200 || served.body != "{}") {
    const std::string why = std::string(kFallbackPath) + " is not a protected page file: " +
                            std::to_string(refused.status) + " without the token, " + std::to_string(served.status) +
                            " with it";
    st.SkipWithError(why.c_str());
    return;
  }
  run(st, *router, kFallbackPath, true, 200);
}

BENCHMARK(BM_BareRouterHealth);
BENCHMARK(BM_LayerStackHealth);
BENCHMARK(BM_LayerStackProtectedRefused);
BENCHMARK(BM_LayerStackProtectedToFallback);

}  // namespace

BENCHMARK_MAIN();
