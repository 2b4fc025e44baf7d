// GET /intraday/timeline and GET /intraday/timeline/shadow/compare. The
// sidecar owns the timeline; for a past day the service builds the day itself
// and serves it only when its canonical bytes equal the sidecar's answer to
// the same request. Today (+08:00, from the routes' clock) stays with the
// sidecar. The comparison route reports both answers and the native day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

// The outcome of the native attempt: the day, or the first failed check.
struct NativeDayAttempt {
  std::optional<nlohmann::json> day;
  std::string status;  // "skipped" or "error" when there is no day
  std::string reason;
  std::optional<std::string> detail;
  std::string symbol;  // bare code
  int64_t date = 0;
};

// Runs the checks in order (date present, strict, not today, catalog, symbol,
// windows, both fetches) and builds the day. `today` is the +08:00 day number.
Task<NativeDayAttempt> attempt_native_intraday_day(AppState& state, std::string_view raw_query, int64_t today);

Task<http::Response> intraday_timeline_handler(AppStateHandle state, http::Request& request);
Task<http::Response> compare_intraday_shadow(AppStateHandle state, http::Request& request);

}  // namespace orv::indicators
