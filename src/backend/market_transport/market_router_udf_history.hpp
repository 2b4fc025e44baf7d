// GET /history for US futures and the HK index futures HSI0 and MHI0 through
// the market router's UDF history ("/v1/market/udf/history").
//
// US futures, and HSI0/MHI0 at 1, 5, 15 and 1D, are passed through: the
// router's bytes are checked once (a plain pass over the bytes, or the
// engine's strict reader for any other form), which also gives the request log
// its summary, and sent as received, with the router's
// status, also when that status is not 2xx. HSI0/MHI0 at other resolutions
// are planned by the engine first (which source resolution and window to ask
// the router for), and the router's bars are then validated and shaped by the
// engine into the HK reply. Engine calls and decoding run on the blocking pool.
//
// Failures of this route are 502 {"errmsg":<code>,"s":"error"}. Every answer
// carries x-orvanta-history-engine and is logged with one history.formal line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/history/history_answer_summary.hpp"
#include "backend/history/history_query.hpp"
#include "backend/remote_history/hk_cdn_archive.hpp"
#include "json_reader.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::market_transport {

inline constexpr std::string_view kUsFuturesRouterEngine = "us-futures-market-router";
inline constexpr std::string_view kUsFuturesRouterPrefix = "us_futures";
inline constexpr std::string_view kHkIndexRouterEngine = "hk-index-futures-market-router";
inline constexpr std::string_view kHkIndexRouterPrefix = "hk_index_futures";

// The reply for one request. `engine` names the route in the engine header
// and the log; `error_prefix` starts the route's own network and JSON codes
// (<prefix>_history_network, <prefix>_history_json). Other failure codes: the
// account codes (no router request is made), the engine's HK planning and
// validation codes, "hk_history_plan_failed", "hk_history_resolution_invalid",
// "hk_history_validation_failed", "hk_history_result_invalid".
Task<http::Response> market_router_udf_history(AppState& state, history::HistoryQuery query,
                                               std::chrono::steady_clock::time_point started, std::string engine,
                                               std::string error_prefix);

// True when the request is planned by the engine: symbol exactly
// "future:HKEX:HSI0" or "future:HKEX:MHI0" and a resolution other than
// "1", "5", "15" and "1D".
bool udf_history_needs_hk_plan(const history::HistoryQuery& query);

// The engine's HK request context as JSON text: request_id
// "native-hk-history", target {canonical, resolution, price_mode
// "back_adjusted" or "raw_unadjusted"}, from, to, countback and the window
// contract "orv_countback_lower_bound_v2".
std::string udf_hk_plan_context(const history::HistoryQuery& query);

// Rewrites `pairs` from the engine's `hk_server_history_plan` reply text:
// from, to and countback become the JSON text of source_context's members,
// resolution its target's resolution. The reply's error text,
// "hk_history_plan_failed" or "hk_history_resolution_invalid" otherwise.
Result<void> apply_hk_source_context(std::string_view plan_reply, remote::FuturesHistoryQuery& pairs);

// What the request log records of an answer, read from its parsed tokens.
history::HistoryAnswerSummary summarize_history_answer_tokens(cme::JsonRef answer);

// The same summary read straight from the bytes in one pass, for the plain
// form routers send: an object whose strings are ASCII without escapes, whose
// numbers have no exponent and at most 18 integer digits, nested at most 64
// deep, with fewer than 32 top-level members and no name repeated among them.
// Such a text is JSON to the strict reader and the summary is the one
// summarize_history_answer_tokens gives; any other text gives none.
std::optional<history::HistoryAnswerSummary> summarize_plain_history_answer(std::string_view text);

// The router answer's check and summary as the route makes them: the plain
// pass, else the strict reader, with no cap on nesting. None: the bytes are
// not one JSON value.
std::optional<history::HistoryAnswerSummary> read_history_answer(std::string_view text);

}  // namespace orv::market_transport
