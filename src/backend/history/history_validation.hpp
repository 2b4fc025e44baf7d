// Reading back and checking a history payload against the request it answers:
// row count, order, duplicates, bars outside the requested window, null
// prices, negative volumes, inconsistent prices, a fingerprint of the payload,
// the countback floor of a request, and the reply built from a candidate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_query.hpp"

namespace orv::history {

struct HistoryPayloadReport {
  bool parse_ok = false;
  std::string status;
  size_t rows = 0;
  std::optional<int64_t> first_ts, last_ts;
  bool sorted = true;
  size_t duplicate_count = 0;
  size_t outside_requested_window = 0;
  bool mandatory_lengths_equal = false;
  std::map<std::string, size_t> field_lengths;
  bool valid_ohlc = false;
  size_t invalid_ohlc_count = 0;
  size_t null_price_count = 0;
  size_t negative_volume_count = 0;
  std::vector<std::string> validation_errors;
  std::string signature;
  std::optional<int64_t> next_time;
  std::optional<std::string> errmsg;
  std::vector<HistoryBar> bars;  // not part of the JSON form
};

// Reads and measures `value` (none: the text was not JSON) against `query`;
// `now_secs` (wall clock, Unix seconds) dates the request window.
HistoryPayloadReport udf_history_payload_reader(const std::optional<nlohmann::json>& value,
                                                const HistoryQuery& query, int64_t now_secs);
// The same for a value already at hand (read in place, never copied).
HistoryPayloadReport udf_history_payload_reader(const nlohmann::json& value, const HistoryQuery& query,
                                                int64_t now_secs);

// The report udf_history_payload_reader gives for udf_history_payload_writer
// (bars, next_time), computed from the bars without building the payload;
// `text`, when given, receives the payload's text (udf_history_payload_text).
HistoryPayloadReport udf_history_bars_report(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                             const HistoryQuery& query, int64_t now_secs,
                                             std::string* text = nullptr);
// That report without the payload text and its signature (left empty): the
// measures and validation errors alone, for checks that read nothing else.
// `prices_rounded`: the bars came out of rounded_bars already.
HistoryPayloadReport udf_history_bars_measures(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                               const HistoryQuery& query, int64_t now_secs,
                                               bool prices_rounded = false);

// True when udf_history_bars_measures(bars, ...) lists no validation error and
// no bar outside the requested window; one pass, without rounded copies.
bool udf_history_bars_servable(const std::vector<HistoryBar>& bars, const HistoryQuery& query, int64_t now_secs);

// The signature udf_history_bars_report gives for (bars, next_time): the hash
// of the payload text those bars write, without keeping the text.
std::string udf_history_bars_signature(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time);

// The candidate's report as shown to readers: written now, signature and all,
// when it was left for later (`deferred_report`); otherwise the report as it is.
nlohmann::json candidate_report(const HistoryCandidate& candidate);
// Writes a deferred report into `report` now, so that the candidate's bars
// may change without changing it; a candidate without one stays as it is.
void settle_candidate_report(HistoryCandidate& candidate);
// "candidate_validation:<first error word>" of the candidate's report, when
// it lists one; a deferred report is measured for it.
std::optional<std::string> candidate_validation_failure(const HistoryCandidate& candidate);

// The report's 18 members (bars left out), absent values null.
nlohmann::json write_payload_report(const HistoryPayloadReport& report);

// 16 hex digits of FNV-1a over the members s, t, o, h, l, c, v, a, turnover
// (name, then compact JSON) that the object holds.
std::string payload_signature(const nlohmann::json& value);

// The request's countback raised to the floor of its resolution and age;
// `now_secs` is the wall clock in Unix seconds.
int64_t effective_countback(const HistoryQuery& query, int64_t now_secs);

// The short reason of a failed candidate, or none.
std::optional<std::string> candidate_failure_code(const HistoryCandidate& candidate);

// The reply for a candidate: an error reply when not implemented, failed or
// failing validation; else its bars as a payload.
nlohmann::json history_candidate_reply(const HistoryCandidate& candidate);

}  // namespace orv::history
