// The pieces of the /history gateway that its route and its engines share:
// the route's time sources, the switch of the in-process engines, the symbol
// classes the request is dispatched on, and the reply with the history headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/qos.hpp"
#include "backend/core/state.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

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

// True once `abandoned` (the signal of the request the work serves, may be
// null) has fired: the page has gone, and the work stops without writing.
bool history_request_dropped(const std::shared_ptr<http::AbandonSignal>& abandoned);

// The reply of a request whose page has gone: 409 request_cancelled, reason
// client_gone. Nobody reads it; it only ends the handler.
http::Response history_dropped_reply();

// Pauses for `duration` on the clock's sleep (else the runtime's timer); ends
// early, at once, when `abandoned` fires.
Task<void> history_pause(const HistoryRouteClock& clock, std::chrono::milliseconds duration,
                         std::shared_ptr<http::AbandonSignal> abandoned = {});

// Whether the in-process engines may serve this request: the query's
// inproc_shadow_compare / inproc_history switches (undecoded, exact words),
// then the ORVANTA_INPROC_HISTORY setting; on when nothing says otherwise
// (the setting unset or not UTF-8), off for a setting of any other text.
bool inproc_history_switch(std::string_view raw_query);

// The market catalog now loaded from the data and resource folders; nothing
// when none can be loaded.
std::optional<market::MarketCatalogSlot::Handle> history_market_catalog(const AppState& state);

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

}  // namespace orv
