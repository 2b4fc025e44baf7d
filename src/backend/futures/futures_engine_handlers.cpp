/*
 * Turns the futures engine's results into HTTP responses. The two handoff routes read the body in
 * the coroutine, then run parsing, the authority load and the engine call as one job on the
 * blocking pool, inside a plain function that returns a finished response. Failures travel as
 * values, and each stage returns early with its own status. The refresh route instead awaits a
 * callable given by its caller, and the realtime route derives its answer inside the coroutine.
 */
#include "backend/futures/futures_engine_handlers.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "backend/futures/futures_handoff_requests.hpp"
#include "backend/futures/futures_realtime_derive.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_transport/futures_authority_bootstrap.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "futures_handoff/composite_generation_check.hpp"
#include "futures_handoff/handoff_merge.hpp"
#include "json_value.hpp"
#include "platform/http_extract.hpp"

namespace orv::futures {
namespace {

constexpr std::string_view kFuturesAuthorityCachePrefix = "futures_authority_cache:";

// The verified authority from disk, or the route's error code.
std::expected<remote::SharedAuthority, std::string> futures_engine_load_authority(AppState& state) {
  // Without a cache object the answer is "futures_authority_cache:Unavailable" and the loader is
  // not called.
  if (!state.futures_authority_cache) {
    return std::unexpected(std::string(kFuturesAuthorityCachePrefix) + "Unavailable");
  }
  auto loaded = remote::load_cached_futures_authority(*state.futures_authority_cache);
  if (!loaded) return std::unexpected(std::string(kFuturesAuthorityCachePrefix) + loaded.error().debug_text());
  return std::move(*loaded);
}

// The body and the record are checked before the authority is loaded, so a malformed request never
// costs a load. A failed load answers 422 here but 503 in futures_validate_reply, a difference
// clients can see.
http::Response futures_merge_reply(AppState& state, std::string body) {
  auto doc = parse_futures_body(std::move(body), kHandoffRequestMaxDepth);
  if (!doc) return futures_body_rejection(doc.error());
  auto request = read_handoff_merge_request((*doc)->root());
  if (!request) return futures_body_rejection(request.error());
  auto authority = futures_engine_load_authority(state);
  if (!authority) return futures_error_reply(422, authority.error());
  cme::HandoffMergeInputs inputs;
  // The inputs take just what get() returns, so the local authority has to stay in scope until the
  // merge returns.
  inputs.authority = authority->get();
  inputs.canonical = std::move(request->canonical);
  inputs.resolution = std::move(request->resolution);
  inputs.history = request->history_payload;
  inputs.days = std::move(request->days);
  inputs.live_identity = std::move(request->live_identity);
  inputs.live_snapshot = request->live_snapshot;
  auto merged = cme::merge_futures_handoff(inputs);
  if (!merged) return futures_error_reply(422, merged.error().code);
  return market::market_json_response(200, cme::write_futures_composite(*merged));
}

http::Response futures_validate_reply(AppState& state, std::string body) {
  auto doc = parse_futures_body(std::move(body), kHandoffRequestMaxDepth);
  if (!doc) return futures_body_rejection(doc.error());
  auto request = read_handoff_validation_request((*doc)->root());
  if (!request) return futures_body_rejection(request.error());
  auto authority = futures_engine_load_authority(state);
  if (!authority) return futures_error_reply(503, authority.error());
  auto generation = cme::validate_composite_generation(**authority, request->canonical, request->days,
                                                       request->live_identity);
  if (!generation) {
    // DayMissing, for example, becomes "futures_handoff:DayMissing".
    return futures_error_reply(422, "futures_handoff:" + std::string(cme::composite_generation_error_name(generation.error())));
  }
  cme::JsonValue record = cme::composite_generation_value(generation->record);
  record.set("content_sha256", generation->generation_id);
  cme::JsonValue reply = cme::JsonValue::object();
  reply.set("s", "ok");
  reply.set("composite_generation", std::move(record));
  return market::market_json_response(200, cme::write_json(reply));
}

// Runs one handoff request's work on the blocking pool. The engine reports
// failures as values; an exception (memory exhausted) ends only this request.
Task<http::Response> futures_blocking_reply(AppStateHandle state, http::Request& request,
                                            http::Response (*reply)(AppState&, std::string)) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  // Empty until the job ends: either the reply or the catch fills it, which the dereference after
  // the await relies on.
  std::optional<http::Response> out;
  // Capturing by reference works because the suspended coroutine's frame keeps state, body and out
  // alive while the job runs.
  co_await run_blocking([&] {
    try {
      out = reply(*state, std::move(*body));
    } catch (const std::exception&) {
      out = futures_error_reply(500, "futures_engine_job_failed");
    }
  });
  co_return std::move(*out);
}

}  // namespace

FuturesAuthorityRefresh futures_authority_bootstrap_refresh() {
  // The lambda is a coroutine but captures nothing, so a suspended run does not depend on the
  // closure object; the state it refers to must outlive the task.
  return [](AppState& state) -> Task<Result<std::string>> {
    auto result = co_await market_transport::bootstrap_futures_authority(state);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return market_transport::write_futures_authority_bootstrap_result(*result);
  };
}

Task<http::Response> futures_realtime_derive_handler(http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  co_return futures_realtime_derive_reply(std::move(*body));
}

Task<http::Response> futures_handoff_merge_handler(AppStateHandle state, http::Request& request) {
  co_return co_await futures_blocking_reply(std::move(state), request, futures_merge_reply);
}

Task<http::Response> futures_handoff_validate_handler(AppStateHandle state, http::Request& request) {
  co_return co_await futures_blocking_reply(std::move(state), request, futures_validate_reply);
}

// The callable is held by reference across the await, so its owner must outlive the task, while
// the state handle is held by value. Only the error's code reaches the client, not its message.
Task<http::Response> futures_authority_refresh_handler(AppStateHandle state, const FuturesAuthorityRefresh& refresh) {
  auto outcome = co_await refresh(*state);
  if (!outcome) co_return futures_error_reply(503, outcome.error().code);
  co_return market::market_json_response(200, std::move(*outcome));
}

}  // namespace orv::futures
