/*
 * Serves health, time, configuration, version, update, user-data and runtime information, and
 * takes in the page's log records. Most routes only wrap a document built by the diagnostics
 * functions in a reply. The runtime snapshot and the client log do their heavy work on the
 * blocking pool, and both turn an exception there into a reply, so nothing escapes the noexcept
 * callbacks.
 */
#include "backend/routes/runtime_info.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "backend/core/proxy.hpp"
#include "backend/diagnostics/client_log.hpp"
#include "backend/diagnostics/datafeed_config.hpp"
#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/runtime_snapshot.hpp"
#include "backend/diagnostics/server_time.hpp"
#include "backend/diagnostics/update_check.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_text.hpp"

namespace orv {

namespace {

// Answers 200 with a time in either case; only the X-Orvanta-Time-Source header tells a server
// reading from the local clock. no-store keeps a cache from handing out an old time.
Task<http::Response> runtime_info_time(AppState& state) {
  const diagnostics::ServerTime t = co_await diagnostics::read_server_time(state, diagnostics::time_endpoint_setting());
  http::Response out = http::text_response(200, std::to_string(t.secs));
  out.headers.set("Cache-Control", "no-store");
  out.headers.set("X-Orvanta-Time-Source", t.from_server ? "server" : "local-fallback");
  co_return out;
}

Task<http::Response> runtime_info_snapshot(AppState& state) {
  // Probed before the blocking step, whose callback is a plain function and cannot co_await.
  const bool health_ok = co_await probe_python_fallback_health(state);
  nlohmann::json snapshot;
  // The callback may capture locals by reference because this coroutine stays suspended until it
  // returns. A failure leaves null as the document, still sent with status 200.
  co_await run_blocking([&]() noexcept {
    try {
      snapshot = diagnostics::app_runtime_snapshot(state, health_ok);
    } catch (...) {
      snapshot = nullptr;
    }
  });
  co_return diagnostics::diagnostics_json_reply(200, snapshot);
}

Task<http::Response> runtime_info_client_log(AppState& state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  // Reading, normalising and redacting a record grows with the body: done on
  // the blocking pool, so other requests of this context are not held up.
  std::optional<http::Response> refused;
  diagnostics::ClientLogReply reply;
  co_await run_blocking([&]() noexcept {
    try {
      nlohmann::json value;
      // The text is released right after parsing, so it is not held beside the parsed value while
      // the record is handled.
      const JsonParse parsed = parse_json_text(*body, value);
      *body = std::string();
      if (!parsed.ok) {
        refused = http::json_syntax_rejection(parsed.error);
        return;
      }
      reply = diagnostics::handle_client_log(state, std::move(value));
    } catch (...) {
      // Any exception, such as running out of memory, counts as a dropped record.
      reply = diagnostics::client_log_dropped_reply();
    }
  });
  // Checked first, because after a syntax error reply was never filled.
  if (refused) co_return std::move(*refused);
  http::Response out;
  out.status = reply.status;
  out.headers.set("content-type", "application/json");
  out.body = std::move(reply.body);
  co_return out;
}

}  // namespace

http::Response health_response() { return http::text_response(200, "ok"); }

// The closures own a copy of the state handle, and the helpers get a plain reference from it. A
// coroutine lambda reads its captures from the closure, not from its own frame, so the router has
// to keep the closures alive while a request runs.
void mount_runtime_information(http::Router& router, const AppStateHandle& state) {
  router.route("/health", {"GET"}, [](http::Request&) -> Task<http::Response> { co_return health_response(); });
  router.route("/time", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return co_await runtime_info_time(*state);
  });
  router.route("/config", {"GET"}, [](http::Request&) -> Task<http::Response> {
    http::Response out;
    out.headers.set("content-type", "application/json");
    out.body = diagnostics::datafeed_config_body();
    co_return out;
  });
  router.route("/app/version", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return diagnostics::diagnostics_json_reply(200, diagnostics::app_version_reply(state->runtime));
  });
  router.route("/app/update/check", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    nlohmann::json reply = co_await diagnostics::run_update_check(*state);
    co_return diagnostics::diagnostics_json_reply(200, reply);
  });
  router.route("/app/user-data", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return diagnostics::diagnostics_json_reply(200, diagnostics::user_data_policy(state->runtime));
  });
  router.route("/app/runtime", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return co_await runtime_info_snapshot(*state);
  });
  router.route("/client_log", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await runtime_info_client_log(*state, request);
  });
}

}  // namespace orv
