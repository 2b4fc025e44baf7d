#include "backend/routes/history.hpp"

#include <nlohmann/json.hpp>

#include "backend/background_logging.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_query.hpp"
#include "backend/local_auth.hpp"
#include "backend/market_transport/futures_descriptor_history.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/market_transport/overseas_history_handoff.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/proxy.hpp"
#include "backend/history/history_ashare.hpp"
#include "platform/environment.hpp"
#include "platform/time_format.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

constexpr std::string_view kLocalAccessLogFile = "history_local_access_events.log";

bool is_on_word(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "on" || *v == "true"); }
bool is_off_word(const std::optional<std::string>& v) { return v && (*v == "0" || *v == "off" || *v == "false"); }

std::chrono::steady_clock::time_point route_monotonic_now(const HistoryRouteClock& clock) {
  return history_monotonic_now(clock);
}

uint64_t wall_ms_now(const HistoryRouteClock& clock) { return history_wall_ms(clock); }

constexpr std::string_view kSidecarEngine = "python-sidecar";

// Forwards the request to the sidecar's /history and logs one history.formal
// line naming the branch that sent it there.
Task<http::Response> forward_history_to_sidecar(AppState& state, const hist::HistoryQuery& query,
                                                const std::string& sidecar_path,
                                                std::chrono::steady_clock::time_point started,
                                                const HistoryRouteClock& clock, std::string reason) {
  http::Response reply = co_await proxy_sidecar_get(state, sidecar_path);
  const hist::HistoryAnswerSummary answer = hist::summarize_history_answer_text(reply.body);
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

std::optional<market::MarketCatalogSlot::Handle> catalog_of(const AppState& state) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return std::nullopt;
  return *handle;
}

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

std::chrono::steady_clock::time_point history_monotonic_now(const HistoryRouteClock& clock) {
  return clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();
}

uint64_t history_wall_ms(const HistoryRouteClock& clock) {
  if (clock.wall_ms) return clock.wall_ms();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t history_now_secs(const HistoryRouteClock& clock) { return static_cast<int64_t>(history_wall_ms(clock) / 1000); }

Task<void> history_pause(const HistoryRouteClock& clock, std::chrono::milliseconds duration) {
  if (clock.sleep) {
    co_await clock.sleep(duration);
    co_return;
  }
  co_await sleep_for_ms(duration.count());
}

bool inproc_history_switch(std::string_view raw_query) {
  if (is_on_word(hist::raw_query_param(raw_query, "inproc_shadow_compare"))) return false;
  auto in_query = hist::raw_query_param(raw_query, "inproc_history");
  if (is_on_word(in_query)) return true;
  if (is_off_word(in_query)) return false;
  auto setting = env::get("ORVANTA_INPROC_HISTORY");
  if (is_off_word(setting)) return false;
  if (is_on_word(setting)) return true;
  return !setting.has_value();
}

bool is_hk_index_router_key(std::string_view key) { return key == "future:HKEX:HSI0" || key == "future:HKEX:MHI0"; }

bool is_extended_index_symbol(const AppState& state, std::string_view symbol) {
  auto catalog = catalog_of(state);
  if (!catalog) return false;
  auto instrument = market::classify_catalog_symbol(**catalog, symbol);
  return instrument && instrument->kind == "index" && instrument->source == "tdx_exhq";
}

bool is_ashare_history_symbol(const AppState& state, std::string_view symbol) {
  return is_extended_index_symbol(state, symbol) || hist::is_six_digit_code(symbol);
}

json unsupported_symbol_body(std::string_view symbol) {
  return {{"s", "error"}, {"errmsg", "unsupported_symbol"}, {"symbol", std::string(symbol)}};
}

http::Response reply_with_history_headers(const json& body, std::string_view engine_label,
                                          std::string_view validation_label) {
  return reply_text_with_history_headers(hist::json_text(body), engine_label, validation_label);
}

http::Response reply_text_with_history_headers(std::string body, std::string_view engine_label,
                                               std::string_view validation_label) {
  http::Response reply;
  reply.status = 200;
  reply.headers.add("content-type", "application/json");
  reply.body = std::move(body);
  reply.headers.add("x-orvanta-history-engine", std::string(engine_label));
  reply.headers.add("x-orvanta-history-validation", std::string(validation_label));
  reply.headers.add("x-orvanta-user-history-cache", "removed");
  return reply;
}

std::optional<http::Response> local_history_token_refusal(AppState& state, const http::Request& request,
                                                         const HistoryRouteClock& clock) {
  const std::string_view raw = request.query();
  if (check_local_history_token(state.runtime.local_history_token, raw, request.headers)) return std::nullopt;
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, kLocalAccessLogFile,
                     local_access_event(raw, request.headers, wall_ms_now(clock)));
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

  const std::string forward_query = hist::query_without_keys(raw, {"inproc_history"});
  std::string internal_query = hist::query_without_keys(raw, {"inproc_history", "ov_local_history_token"});
  if (hist::query_param(internal_query, "request_id").value_or("").empty())
    hist::append_query_pair(internal_query, "request_id", hist::make_history_request_id(wall_ms_now(clock)));
  if (hist::query_param(internal_query, "request_class").value_or("").empty())
    hist::append_query_pair(internal_query, "request_class", "unspecified_visible");

  if (auto context = hist::chart_context_from_query(internal_query))
    hist::register_chart_context(*context, started);

  const std::string sidecar_path = forward_query.empty() ? "/history" : "/history?" + forward_query;

  auto catalog = catalog_of(state);
  hist::HistoryQuery query =
      hist::resolve_history_symbol(catalog ? catalog->get() : nullptr, hist::parse_history_query(internal_query));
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
  if (auto key = hist::futures_symbol_key(symbol)) {
    if (is_hk_index_router_key(*key))
      co_return co_await market_transport::market_router_udf_history(
          state, query, started, std::string(market_transport::kHkIndexRouterEngine),
          std::string(market_transport::kHkIndexRouterPrefix));
    co_return co_await market_transport::futures_descriptor_history(state, query, started, request.abandoned);
  }

  if (inproc_history_switch(raw)) {
    if (is_ashare_history_symbol(state, symbol))
      co_return co_await ashare_history_path(state, query, started, is_extended_index_symbol(state, symbol), clock);
    json body = unsupported_symbol_body(symbol);
    hist::log_history_request(state, query, body, "inproc-eligibility-gate", "rejected", started,
                              route_monotonic_now(clock), std::string("non_tdx_symbol"));
    co_return reply_with_history_headers(body, "inproc-eligibility-gate", "non-tdx-symbol-rejected");
  }

  if (hist::qfq_as_of(query)) {
    http::Response reply = json_reply(502, {{"s", "error"}, {"errmsg", "pytdx candidate not servable"}});
    reply.headers.add("x-orvanta-user-history-cache", "removed");
    co_return reply;
  }
  co_return co_await forward_history_to_sidecar(state, query, sidecar_path, started, clock, "inproc_history_off");
}

void mount_history(http::Router& router, const AppStateHandle& state) {
  router.route("/history", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    const HistoryRouteClock clock = state->history_route_clock ? *state->history_route_clock : HistoryRouteClock{};
    co_return co_await history_route_handler(*state, request, clock);
  });
}

}  // namespace orv
