/*
 * Serves chart history by passing each request through a fixed chain: the token gate, two
 * rewritten copies of the query, chart context registration, symbol resolution, and then the first
 * matching branch. Remote symbol classes are tested first, so the in-process switch and the
 * sidecar only matter for what is left. One start time, taken before the gate, is what the logged
 * requests are measured from. Tests can replace the clock through the app state.
 */
#include "backend/routes/history.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/local_auth.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/proxy.hpp"
#include "backend/history/history_ashare.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_transport/futures_descriptor_history.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/market_transport/overseas_history_handoff.hpp"
#include "platform/time_format.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

constexpr std::string_view kLocalAccessLogFile = "history_local_access_events.log";

std::chrono::steady_clock::time_point route_monotonic_now(const HistoryRouteClock& clock) {
  return history_monotonic_now(clock);
}

uint64_t wall_ms_now(const HistoryRouteClock& clock) { return history_wall_ms(clock); }

constexpr std::string_view kSidecarEngine = "python-sidecar";

// Forwards the request to the sidecar's /history and logs one history.formal
// line naming the branch that sent it there; nothing once the page has gone.
Task<http::Response> forward_history_to_sidecar(AppState& state, const hist::HistoryQuery& query,
                                                const std::string& sidecar_path,
                                                std::chrono::steady_clock::time_point started,
                                                const HistoryRouteClock& clock, std::string reason,
                                                std::shared_ptr<http::AbandonSignal> abandoned) {
  http::Response reply = co_await proxy_sidecar_get(state, sidecar_path, abandoned);
  if (history_request_dropped(abandoned)) co_return history_dropped_reply();
  const hist::HistoryAnswerSummary answer = hist::summarize_history_answer_text(reply.body);
  // Only the log status depends on this range: a 204 is logged as forwarded, a 304 as
  // forward_failed, and the sidecar's reply goes back unchanged either way.
  std::string_view status = reply.status >= 200 && reply.status < 300 ? "forwarded" : "forward_failed";
  hist::log_history_request(state, query, answer, kSidecarEngine, status, started, route_monotonic_now(clock),
                            std::move(reason));
  co_return reply;
}

http::Response json_reply(unsigned status, const json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = hist::json_text(body);
  return reply;
}

// Builds the refusal's log record. A token is noted only as present or not, and the five chart
// parameters are copied from the query, with an absent one written as an empty string so that the
// record keeps the same keys.
json local_access_event(std::string_view query, const http::Headers& headers, uint64_t wall_ms) {
  json event = {{"event", "history.local_access"},
                {"status", "denied"},
                {"reason", "invalid_local_history_token"},
                {"has_token", carries_local_history_token(query, headers)}};
  for (const char* name : {"symbol", "resolution", "from", "to", "countback"})
    event[name] = hist::query_param(query, name).value_or("");
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms));
  event["ts"] = rfc3339_utc(when);
  return event;
}

}  // namespace

std::optional<http::Response> local_history_token_refusal(AppState& state, const http::Request& request,
                                                         const HistoryRouteClock& clock) {
  const std::string_view raw = request.query();
  if (check_local_history_token(state.runtime.local_history_token, raw, request.headers)) return std::nullopt;
  json event = local_access_event(raw, request.headers, wall_ms_now(clock));
  // Redaction has to come before the submit, because the record holds values taken from the query
  // and a caller may have put the token in one of them, such as symbol.
  redact_log_record(event, state.runtime.local_history_token);
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, kLocalAccessLogFile, event);
  http::Response refusal = json_reply(403, {{"s", "error"}, {"errmsg", "local_history_forbidden"}});
  refusal.headers.add("x-orvanta-local-history-gate", "denied");
  return refusal;
}

Task<http::Response> history_route_handler(AppState& state, http::Request& request,
                                           HistoryRouteClock clock) {
  const auto started = route_monotonic_now(clock);
  const std::string raw(request.query());

  if (std::optional<http::Response> refusal = local_history_token_refusal(state, request, clock)) {
    co_return std::move(*refusal);
  }

  // Two copies with different readers: the sidecar's keeps ov_local_history_token and gets no
  // defaults, while the internal one drops the token before it is parsed into the query that gets
  // logged.
  const std::string forward_query = hist::query_without_keys(raw, {"inproc_history"});
  std::string internal_query = hist::query_without_keys(raw, {"inproc_history", "ov_local_history_token"});
  // An absent and an empty id are treated alike. The generated id goes into the internal query
  // only, so the sidecar does not receive it.
  if (hist::query_param(internal_query, "request_id").value_or("").empty())
    hist::append_query_pair(internal_query, "request_id", hist::make_history_request_id(wall_ms_now(clock)));
  if (hist::query_param(internal_query, "request_class").value_or("").empty())
    hist::append_query_pair(internal_query, "request_class", "unspecified_visible");

  // Registration comes before the dispatch, so a request that is rejected further down still
  // registers its chart context.
  if (auto context = hist::chart_context_from_query(internal_query))
    hist::register_chart_context(*context, started);

  const std::string sidecar_path = forward_query.empty() ? "/history" : "/history?" + forward_query;

  // Without a catalog the symbol is resolved against a null pointer; the request is not refused
  // for it.
  auto catalog = history_market_catalog(state);
  hist::HistoryQuery query =
      hist::resolve_history_symbol(catalog ? catalog->get() : nullptr, hist::parse_history_query(internal_query));
  // A reference into `query`, so `query` must stay in place and unmoved until the last branch has
  // used it.
  const std::string& symbol = query.symbol;

  // Remote symbols: US futures and HSI0/MHI0 through the market router's UDF
  // history, other exchange futures through descriptor plans, US equities and
  // FX through the overseas gateway.
  if (hist::us_futures_symbol_key(symbol))
    co_return co_await market_transport::market_router_udf_history(
        state, query, started, std::string(market_transport::kUsFuturesRouterEngine),
        std::string(market_transport::kUsFuturesRouterPrefix));
  if (hist::overseas_symbol_key(symbol)) {
    co_return co_await market_transport::overseas_history_handoff(
        state, query, request.headers, started, hist::query_param(internal_query, "session"),
        [clock] { return route_monotonic_now(clock); });
  }
  // US futures have already returned above, so a key here is some other exchange future. The HK
  // index pair has to be picked out before the descriptor path, which takes the rest.
  if (auto key = hist::futures_symbol_key(symbol)) {
    if (is_hk_index_router_key(*key))
      co_return co_await market_transport::market_router_udf_history(
          state, query, started, std::string(market_transport::kHkIndexRouterEngine),
          std::string(market_transport::kHkIndexRouterPrefix));
    co_return co_await market_transport::futures_descriptor_history(state, query, started, request.abandoned);
  }

  // Read from `raw`, since both rewritten queries have lost the inproc_history key.
  if (inproc_history_switch(raw)) {
    if (is_ashare_history_symbol(state, symbol))
      co_return co_await ashare_history_path(state, query, started, is_extended_index_symbol(state, symbol), clock,
                                             request.abandoned);
    json body = unsupported_symbol_body(symbol);
    hist::log_history_request(state, query, body, "inproc-eligibility-gate", "rejected", started,
                              route_monotonic_now(clock), std::string("non_tdx_symbol"));
    co_return reply_with_history_headers(body, "inproc-eligibility-gate", "non-tdx-symbol-rejected");
  }

  // Reached only with the in-process switch off. A query with a qfq as-of value is answered with
  // 502 here and does not go on to the sidecar.
  if (hist::qfq_as_of(query)) {
    http::Response reply = json_reply(502, {{"s", "error"}, {"errmsg", "pytdx candidate not servable"}});
    reply.headers.add("x-orvanta-user-history-cache", "removed");
    co_return reply;
  }
  co_return co_await forward_history_to_sidecar(state, query, sidecar_path, started, clock, "inproc_history_off",
                                                request.abandoned);
}

void mount_history(http::Router& router, const AppStateHandle& state) {
  router.route("/history", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    // Looked up on each request, not once at mounting, so a clock placed in the state later still
    // takes effect. Without one a default HistoryRouteClock is used.
    const HistoryRouteClock clock = state->history_route_clock ? *state->history_route_clock : HistoryRouteClock{};
    co_return co_await history_route_handler(*state, request, clock);
  });
}

}  // namespace orv
