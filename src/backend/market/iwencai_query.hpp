// The three routes of the outside query service behind the page's stock
// screening: a query sent with the user's key and the skill and plugin
// identity and reshaped for the page, the save of a pasted key, and whether a
// key is configured. The key goes out only as the bearer of the query; no
// reply, error text or log carries it.
#pragma once

#include <string>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

inline constexpr std::string_view kIwencaiEngineHeader = "x-orvanta-iwencai-engine";

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string iwencai_trace_id();

// {"error":message} with `status` and the engine header set to `engine`.
http::Response iwencai_error_reply(unsigned status, std::string_view message, std::string_view engine);

// POST /api/iwencai/query: 401 without a key, 400 for a body that is not an
// object or a blank `query`, 502 when the service cannot be reached (30 s) or
// answers 2xx with no object; the service's status with `detail` (at most 500
// characters) on its error statuses; else 200 with the reshaped answer.
Task<http::Response> iwencai_query(AppState& state, std::string body);

// POST /api/iwencai/save-key: 200 {"success":true}, or 400 {"success":false,
// "error":..} for a body that is not an object, a text without a key or a
// failed write (which keeps the old file).
http::Response iwencai_save_key(AppState& state, std::string_view body);

// GET /api/iwencai/key-status: {"has_key":..,"has_skill_config":..}.
http::Response iwencai_key_status(AppState& state);

}  // namespace orv::market
