// The HK index futures history reply: the engine's validated HK history
// value (`hk_server_history`: a list of bar objects and a meta object) turned
// into the column-oriented reply the chart page reads. Bar times go from
// milliseconds to seconds; every other value is copied exactly as the engine
// wrote it (its bytes), so prices and volumes pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/history/history_answer_summary.hpp"
#include "json_reader.hpp"
#include "platform/error.hpp"

namespace orv::market_transport {

struct HkFuturesHistoryReply {
  std::string body;                      // the reply object's JSON text
  history::HistoryAnswerSummary summary;  // what the request log records of it
};

// The reply object, members in byte order: "c", "h", "l", "o", "oi"
// (copies of close, high, low, open, open_interest per bar), "ov_hk_bars"
// {"bar_end", "bar_start", "completed", "open_interest", "trading_day"},
// "ov_hk_futures" and "ov_request_context" (meta's ovHkFutures and
// ovRequestContext, null when missing), "s" ("ok", or "no_data" without bars),
// "t" (time / 1000 toward zero; 0 unless a signed 64-bit integer), "td"
// (tradingDate), "v" (volume). A member missing from a bar, or a bar that is
// not an object, gives null (0 in "t"). `value` none counts as null.
// "hk_history_result_invalid" unless `value` is an object whose "bars" is an array.
Result<HkFuturesHistoryReply> hk_futures_history_response(std::optional<cme::JsonRef> value);

// Appends a JSON array holding, per bar of `bars` (an array), a copy of its
// member `name`, or null where the bar is not an object or lacks it.
void hk_bar_column(std::string& out, cme::JsonRef bars, std::string_view name);

}  // namespace orv::market_transport
