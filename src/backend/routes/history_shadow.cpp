/*
 * Answers the shadow routes by running the same request through the sidecar and the native
 * candidate builder and describing the results as JSON. The handlers pass the token gate before
 * anything else; the two that build a candidate then read the query against the current catalog
 * and fix the time once. In a comparison the baseline is fetched first and the candidate built
 * second, and both feed the difference reports, the turnover check and the readiness verdict.
 * After waits on the sidecar the code looks whether the caller has left, so that a cut-off result
 * is not reported as a finding.
 */
#include "backend/routes/history_shadow.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "backend/core/local_auth.hpp"
#include "backend/core/proxy.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_shadow_compare.hpp"
#include "backend/history/history_turnover_shadow.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/indicators_compare.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "platform/json_document.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

// The body echoes the caller's raw query, which may hold bytes that are not UTF-8. The replace
// handler substitutes them; with the default strict handler dump would throw.
http::Response shadow_json_reply(unsigned status, const json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

hist::HistoryQuery read_shadow_query(const AppState& state, std::string_view raw) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  // The catalog pointer is borrowed from handle, which has to stay alive until the symbol is
  // resolved. With no catalog a null pointer is passed on.
  const market::MarketCatalog* catalog = handle && *handle ? handle->get() : nullptr;
  return hist::resolve_history_symbol(catalog, hist::parse_history_query(raw));
}

// Rounds to two decimals, so 12.346 becomes 12.35. Infinity and NaN have no JSON form and are
// written as null.
json shadow_rounded2_or_null(double value) {
  double out = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(out)) return nullptr;
  return out;
}

// Shows the query as it was understood next to the raw text, with the effective countback held at
// 0 or above.
json shadow_request_echo(const hist::HistoryQuery& query, std::string_view raw, int64_t now_secs) {
  return {
      {"symbol", query.symbol},
      {"resolution", query.resolution},
      {"price_mode", query.price_mode},
      {"from", query.from},
      {"to", query.to},
      {"countback", query.countback},
      {"effective_countback", std::max<int64_t>(hist::effective_countback(query, now_secs), 0)},
      {"query", raw},
  };
}

json shadow_baseline_failure(std::string errmsg) {
  return {{"s", "error"},
          {"errmsg", std::move(errmsg)},
          {"mode", "history_shadow_compare"},
          {"official_history_unchanged", true},
          {"disk_cache_write", false}};
}

}  // namespace

std::optional<json> parse_shadow_baseline_body(const std::string& body) {
  json value = orv::parse_json_or_discarded(body);
  // Only a discarded value turns into none; a parsed JSON null stays a value, and the reader has
  // to judge it.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Task<http::Response> history_compare_route(AppState& state, http::Request& request, ShadowRouteClock clock) {
  // The gate comes before the query is parsed and before any call to the sidecar, so a refused
  // request costs the sidecar nothing.
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  const std::string raw(request.query());
  // The caller's query is passed on as it came, with the marker added at the end. An empty query
  // gives "/history?inproc_shadow_compare=1" without a stray "&".
  std::string path = "/history?" + raw;
  if (!raw.empty()) path += "&";
  path += percent_encode_component("inproc_shadow_compare") + "=" + percent_encode_component("1");

  const hist::HistoryQuery query = read_shadow_query(state, raw);
  const auto started = history_monotonic_now(clock);
  // One reading of the time serves the baseline check, the native candidate and the echo; separate
  // readings could put them in different windows.
  const int64_t now_secs = history_now_secs(clock);

  // A caller that goes away ends the comparison at its current wait.
  const std::shared_ptr<http::AbandonSignal>& gone = request.abandoned;
  bool healthy = co_await probe_python_fallback_health(state, gone);
  // This test stands before the health result is used, since a probe ended by the caller's leaving
  // could otherwise be answered as an unhealthy sidecar.
  if (history_request_dropped(gone)) co_return history_dropped_reply();
  if (!healthy) co_return shadow_json_reply(502, shadow_baseline_failure("python baseline unavailable: unhealthy"));
  BaselineReply baseline = co_await fetch_shadow_baseline(state, std::move(path), gone);
  if (history_request_dropped(gone)) co_return history_dropped_reply();
  // Only a baseline that was not sent ends in 502. An error status from the sidecar still goes
  // through the comparison and is reported in http_status.
  if (!baseline.sent) co_return shadow_json_reply(502, shadow_baseline_failure("python baseline unavailable: " + baseline.failure));
  std::optional<json> baseline_value = parse_shadow_baseline_body(baseline.body);
  // A body that is not JSON goes in as none and comes out as a report with validation errors and
  // no rows, so the comparison still runs to its end.
  const hist::HistoryPayloadReport parsed = hist::udf_history_payload_reader(baseline_value, query, now_secs);
  // Spans the health probe, the fetch and the parsing, but not the native candidate, which is
  // built afterwards.
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(history_monotonic_now(clock) - started).count();

  // The true argument marks a comparison: the capability call then carries legacy=1, which the
  // inproc-shadow route, passing false, does not send.
  NativeShadow shadow = co_await build_native_shadow(state, query, raw, true, now_secs, gone);
  if (history_request_dropped(gone)) co_return history_dropped_reply();
  // This is a reference into shadow, so shadow must not be moved from while the reports below are
  // built.
  const hist::HistoryCandidate& candidate = shadow.candidate;
  auto primary = hist::compare_candidate_payload(parsed, candidate, hist::CandidateCompareMode::primary);
  auto ohlcva = hist::compare_candidate_payload(parsed, candidate, hist::CandidateCompareMode::ohlcva);
  const json candidate_payload = hist::history_candidate_reply(candidate);
  // Takes the raw baseline value, not the parsed report, and sets it against the candidate in its
  // reply form.
  json turnover = hist::turnover_shadow(baseline_value, candidate_payload, query.resolution, shadow.shares.points,
                                        shadow.daily_turnover);

  // Gathers the verdict's inputs from both sides: the baseline's own validation errors, the two
  // kinds of difference, and the candidate's source and failure code.
  ShadowReadinessInputs inputs;
  inputs.python_outside_window = parsed.outside_requested_window > 0;
  inputs.python_validation = parsed.validation_errors;
  inputs.primary_kind = primary.issue_kind;
  inputs.ohlcva_kind = ohlcva.issue_kind;
  inputs.error_kind = hist::candidate_failure_code(candidate);
  inputs.source = candidate.label;
  inputs.source_mode = hist::shadow_source_mode_text(shadow.mode);

  // The reply is 200 whenever a comparison was made, mismatches included; readers must look at the
  // readiness and issue kinds, not at the status.
  json body = {
      {"s", "ok"},
      {"mode", "history_shadow_compare"},
      {"official", "python_history"},
      {"official_history_unchanged", true},
      {"tradingview_request_params_unchanged", true},
      {"disk_cache_write", false},
      {"request", shadow_request_echo(query, raw, now_secs)},
      {"python",
       {{"http_status", baseline.status},
        {"elapsed_ms", shadow_rounded2_or_null(elapsed_ms)},
        {"summary", hist::write_payload_report(parsed)},
        {"parsed_rows", parsed.bars.size()}}},
      {"inproc_shadow", inproc_shadow_json(shadow, "primary_candidate_summary")},
      {"comparison", hist::compare_issue_json(primary)},
      {"ohlcva_comparison", hist::compare_issue_json(ohlcva)},
      {"turnover_shadow", std::move(turnover)},
      {"readiness", shadow_readiness_json(shadow_readiness(inputs))},
  };
  co_return shadow_json_reply(200, body);
}

Task<http::Response> inproc_shadow_route(AppState& state, http::Request& request, ShadowRouteClock clock) {
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  const std::string raw(request.query());
  const hist::HistoryQuery query = read_shadow_query(state, raw);
  const int64_t now_secs = history_now_secs(clock);
  // Here the candidate stands alone, so neither the health probe nor the sidecar's /history is
  // called by this handler.
  NativeShadow shadow = co_await build_native_shadow(state, query, raw, false, now_secs, request.abandoned);
  if (history_request_dropped(request.abandoned)) co_return history_dropped_reply();
  json body = {
      {"s", "ok"},
      {"mode", "history_inproc_shadow_payload"},
      {"official_history_unchanged", true},
      {"tradingview_request_params_unchanged", true},
      {"disk_cache_write", false},
      {"request", shadow_request_echo(query, raw, now_secs)},
      {"inproc_shadow", inproc_shadow_json(shadow, "candidate_payload")},
      {"payload", hist::history_candidate_reply(shadow.candidate)},
  };
  co_return shadow_json_reply(200, body);
}

Task<http::Response> source_capabilities_diagnostic_route(AppState& state, http::Request& request,
                                                          ShadowRouteClock clock) {
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  std::string target(request.path_and_query());
  // Path and query are forwarded unchanged, and the sidecar's status and body come back as they
  // are; a 418 stays a 418.
  http::Response reply = co_await proxy_sidecar_get(state, std::move(target), request.abandoned);
  // Set after the proxy call so that the marker goes onto the reply that is actually returned.
  reply.headers.set("x-orvanta-history-source-capabilities-engine", "python-pytdx-sidecar-diagnostic");
  co_return reply;
}

void mount_history_shadow(http::Router& router, const AppStateHandle& state) {
  // The handler copies the state handle, which keeps the state reachable for requests. As a
  // coroutine it reads that capture through the stored lambda, so the router has to outlive a
  // running request.
  router.route("/history/compare", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await history_compare_route(*state, request);
  });
  router.route("/history/inproc-shadow", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await inproc_shadow_route(*state, request);
  });
  router.route("/history/shadow/source-capabilities", {"GET"},
               [state](http::Request& request) -> Task<http::Response> {
                 co_return co_await source_capabilities_diagnostic_route(*state, request);
               });
}

}  // namespace orv
