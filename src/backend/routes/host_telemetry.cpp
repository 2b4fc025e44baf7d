/*
 * Adapts the page's telemetry requests to the diagnostics functions: a handler gathers the
 * headers, port or body its function needs and wraps the JSON it gets back. A failed body read
 * ends a POST early with the error response the reader supplied. Otherwise the status is 200, so a
 * refusal by the diagnostics code shows in the JSON and not in the status.
 */
#include "backend/routes/host_telemetry.hpp"

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/memory_telemetry.hpp"
#include "backend/diagnostics/network_probe.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "platform/http_extract.hpp"

namespace orv {

namespace {

Task<http::Response> host_telemetry_memory(AppState& state, http::Request& request) {
  nlohmann::json reply = co_await diagnostics::memory_telemetry_reply(request.headers, state.runtime.inproc_port,
                                                                      diagnostics::telemetry_clock());
  co_return diagnostics::diagnostics_json_reply(200, reply);
}

Task<http::Response> host_telemetry_batch(AppState& state, http::Request& request) {
  auto body = co_await http::read_body_bytes(request);
  if (!body) co_return std::move(body.error());
  co_return diagnostics::diagnostics_json_reply(200,
                                                diagnostics::smoothness_batch_reply_for(state, request.headers, *body));
}

Task<http::Response> host_telemetry_netprobe(AppState& state, http::Request& request) {
  auto body = co_await http::read_body_bytes(request);
  if (!body) co_return std::move(body.error());
  // Taken out of the read result so that the awaited probe can own the bytes.
  std::string bytes = std::move(*body);
  nlohmann::json reply = co_await diagnostics::netprobe_reply(request.headers, state.runtime.inproc_port, std::move(bytes));
  co_return diagnostics::diagnostics_json_reply(200, reply);
}

}  // namespace

void mount_host_telemetry(http::Router& router, const AppStateHandle& state) {
  // The handle is copied into the lambda, since the caller's reference may be gone when a request
  // arrives. A coroutine lambda reads its captures through the closure, so the stored handler has
  // to outlive the task.
  router.route("/app/telemetry/memory", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await host_telemetry_memory(*state, request);
  });
  router.route("/app/telemetry/batch", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await host_telemetry_batch(*state, request);
  });
  router.route("/app/telemetry/netprobe", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await host_telemetry_netprobe(*state, request);
  });
}

}  // namespace orv
