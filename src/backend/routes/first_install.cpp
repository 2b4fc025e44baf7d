/*
 * Takes a posted JSON event through three steps: reading the body, parsing the event and recording
 * its stage. The first two can end the request with the error reply they produced, while a failed
 * record still gives status 200.
 */
#include "backend/routes/first_install.hpp"

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "platform/http_extract.hpp"

namespace orv {

namespace {

Task<http::Response> first_install_event_handler(AppState& state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto event = diagnostics::read_first_install_event(*body);
  if (!event) co_return std::move(event.error());
  // The error itself is neither returned nor logged.
  const auto recorded = diagnostics::record_first_install_stage(state, state.endpoints.auth_api, *event);
  if (recorded) co_return diagnostics::diagnostics_json_reply(200, {{"s", "ok"}});
  // A caller has to read the `s` field to tell the two outcomes apart, since status 200 covers
  // both.
  co_return diagnostics::diagnostics_json_reply(200, {{"s", "ignored"}, {"reason", "telemetry_local_write_failed"}});
}

}  // namespace

void mount_first_install(http::Router& router, const AppStateHandle& state) {
  router.route("/api/first-install/event", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await first_install_event_handler(*state, request);
  });
}

}  // namespace orv
