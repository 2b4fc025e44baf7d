// GET /api/market/hk-history-plan: the HK index futures archive for the two
// main contracts, or the fallback marker {"fallback":true} that tells the page
// to load the history another way. After the local history token check every
// problem (ineligible request, plan, downloads, decoding, archive build, the
// 5 s deadline) becomes the marker with status 200 and `cache-control: no-store`.
#pragma once

#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/history/history_query.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::remote {

inline constexpr long long kHkHistoryPlanDeadlineMs = 5000;

// Symbol "future:HKEX:HSI0" or "future:HKEX:MHI0", resolution "1", "5", "15"
// or "1D", price mode "unadjusted" (byte-exact).
bool hk_history_plan_eligible(const history::HistoryQuery& query);

// The whole exchange: 403 and the marker without the token; the deadline runs
// on the state's remote_history_clock (the real clock when null) and, when it
// passes, abandons every download of the fetch.
Task<http::Response> hk_history_plan_handler(AppStateHandle state, http::Headers headers, std::string raw_query);

}  // namespace orv::remote
