// The small judgements that the native A-share engine and the route share to
// finish a candidate: whether it may be served, the fixed no-data marker, the
// removal of an all-null turnover column, and the recognition of a native
// failure that means the sidecar's history is exhausted.
#pragma once

#include <string>

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_query.hpp"

namespace orv::history {

inline constexpr std::string_view kInsufficientCoveragePrefix =
    "pytdx_sidecar_native_history_insufficient_coverage:";

// {"noData":true,"s":"no_data"}.
nlohmann::json no_data_marker_payload();

// True when the candidate has no error, its label begins with `prefix`, the
// payload's "s" is "ok" or "no_data", and reading the payload against the
// request finds no validation error and no bar outside the window.
bool is_servable_candidate(const HistoryQuery& query, const HistoryCandidate& candidate,
                           const nlohmann::json& payload, std::string_view prefix, int64_t now);

// is_servable_candidate of the candidate's own reply (history_candidate_reply),
// judged from the candidate's bars without building or reading that payload.
bool is_servable_candidate_reply(const HistoryQuery& query, const HistoryCandidate& candidate,
                                 std::string_view prefix, int64_t now);

// The payload without its "turnover" member when every element is null
// (an empty array included); otherwise unchanged.
nlohmann::json drop_null_turnover(nlohmann::json payload);

// A payload as the route replies with it: `text`, written once, and `members`,
// the payload without its o, h, l, c, v, a and turnover arrays (what the route
// and its log read: s, t, noData, nextTime, errmsg).
struct HistoryReplyPayload {
  nlohmann::json members;
  std::string text;
};

// The reply of a candidate that is_servable_candidate_reply accepts, the same
// as drop_null_turnover (history_candidate_reply), written from its bars.
HistoryReplyPayload servable_candidate_payload(const HistoryCandidate& candidate);

// A payload value as a reply payload: its text and its members.
HistoryReplyPayload reply_payload_of(const nlohmann::json& value);

// True for a historical request (to > 0 and before now - 28800) whose
// rejection names an insufficient-coverage failure of the native history.
// `now` <= 0 (no clock) gives false.
bool is_insufficient_coverage_failure(int64_t to, const nlohmann::json& rejection, int64_t now);

}  // namespace orv::history
