// The loopback fetches of the intraday timeline: a JSON GET whose every
// failure becomes data (status 0 and an error payload), the sidecar's
// source-capabilities bars of one window, the reader of its
// detail.native_history_bars rows, and the two bar windows of a day.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_candidates.hpp"
#include "platform/async_runtime.hpp"

namespace orv {
struct AppState;
}

namespace orv::indicators {

struct SidecarJsonReply {
  nlohmann::json payload;  // the parsed body, or {"errmsg":...,"s":"error"}
  nlohmann::json error;    // null when a reply arrived, else the failure text
  std::map<std::string, std::string> headers;  // lower-case names; visible-ASCII values only
  uint16_t status = 0;     // 0 when no reply arrived
};

// GET `target` on 127.0.0.1:`port`: the head within the route's loopback
// limit ("request timeout" / error "timeout"), a failure to send ("request
// failed" / the client's text); a body that is not JSON becomes
// {"errmsg":<body>,"s":"error"}, and one that cannot be read after the head
// (also one past the body's time or byte limit) counts as empty (the head's
// status and headers are kept). Never fails.
Task<SidecarJsonReply> fetch_sidecar_json(AppState& state, uint16_t port, std::string target);

struct SourceCapabilitiesQuery {
  std::string symbol;
  std::string resolution;  // "1" or "1D"
  int64_t from = 0;
  int64_t to = 0;
  int64_t countback = 0;
};

// The sidecar's native bars for `query`, or the failure text ("source
// capabilities request timeout", "... request failed: <e>", "... json
// timeout", "... invalid json: <e>" also for a body that cannot be read after
// the head, the answer's errmsg, or "source capabilities error").
Task<std::expected<std::vector<history::NativeBarRow>, std::string>> fetch_source_capabilities(
    AppState& state, const SourceCapabilitiesQuery& query);

// The rows of detail.native_history_bars read with next_native_bar (none
// when the shape differs).
std::vector<history::NativeBarRow> read_native_history_bars(const nlohmann::json& answer);

// 09:00 and 15:30 of `date` at +08:00; none outside the calendar.
std::optional<std::pair<int64_t, int64_t>> native_minute_window(int64_t date);
// `date` - 900 days and + 1 day at 00:00 UTC; none outside the calendar.
std::optional<std::pair<int64_t, int64_t>> native_daily_window(int64_t date);

}  // namespace orv::indicators
