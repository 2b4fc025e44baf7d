// GET /history, the chart page's source of bars: the local history token
// gate, the query rewriting and chart-generation tracking, the resolution of
// the symbol, and the dispatch by symbol class. A-share codes and
// extended-market indices take the in-process A-share path (history_ashare);
// US futures and HSI0/MHI0 go to the market router's UDF history, other
// exchange futures to descriptor plans, US equities and FX to the overseas
// gateway (market_transport). No remote symbol reaches the sidecar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/qos.hpp"
#include "backend/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Time sources of the route; the defaults read the steady and system clocks,
// pause on the runtime's timer and admit with the shipped waiting limits.
struct HistoryRouteClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<uint64_t()> wall_ms;  // milliseconds since the Unix epoch, 0 before it
  // Pauses between engine attempts (700 ms start-up retries, 160/320 ms retries).
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  // Waiting limits of the A-share admission.
  std::optional<QosLimits> admission_limits;
};

// The clock's readings with the defaults filled in.
std::chrono::steady_clock::time_point history_monotonic_now(const HistoryRouteClock& clock);
uint64_t history_wall_ms(const HistoryRouteClock& clock);
// Unix seconds of the wall clock (0 when it cannot be read).
int64_t history_now_secs(const HistoryRouteClock& clock);
Task<void> history_pause(const HistoryRouteClock& clock, std::chrono::milliseconds duration);

// Whether the in-process engines may serve this request: the query's
// inproc_shadow_compare / inproc_history switches (undecoded, exact words),
// then the ORVANTA_INPROC_HISTORY setting; on when nothing says otherwise.
bool inproc_history_switch(std::string_view raw_query);

// True for exactly "future:HKEX:HSI0" and "future:HKEX:MHI0".
bool is_hk_index_router_key(std::string_view key);

// True when the catalog holds the symbol as an index of source "tdx_exhq".
bool is_extended_index_symbol(const AppState& state, std::string_view symbol);
// True for an extended-market index or a six-digit code.
bool is_ashare_history_symbol(const AppState& state, std::string_view symbol);

// {"errmsg":"unsupported_symbol","s":"error","symbol":<symbol>}.
nlohmann::json unsupported_symbol_body(std::string_view symbol);

// 200 JSON reply of `body` with the engine, validation and cache headers.
http::Response reply_with_history_headers(const nlohmann::json& body, std::string_view engine_label,
                                          std::string_view validation_label);
// The same reply for a body already written as JSON text (moved in).
http::Response reply_text_with_history_headers(std::string body, std::string_view engine_label,
                                               std::string_view validation_label);

// Nothing when the request carries the run's local history token; otherwise
// the 403 refusal, after one "history.local_access" line (the token is never written).
std::optional<http::Response> local_history_token_refusal(AppState& state, const http::Request& request,
                                                         const HistoryRouteClock& clock);

// Serves one GET /history request.
Task<http::Response> history_route_handler(AppState& state, http::Request& request,
                                           HistoryRouteClock clock = {});

// Mounts GET /history.
void mount_history(http::Router& router, const AppStateHandle& state);

}  // namespace orv
