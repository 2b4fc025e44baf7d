// Comparison of two producers' answers to one request: the sidecar's history
// payload against a native candidate, bar by bar, and two plain JSON series
// payloads (history volume or turnover, relative strength, MA750 resonance)
// array by array. Both report the first difference only, as one verdict
// record that replies carry in a fixed JSON form. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_validation.hpp"

namespace orv::history {

// The verdict of a comparison.
struct PayloadCompareIssue {
  std::string status;      // "match", "mismatch", "unavailable", "candidate_error"; "ok", "blocked"
  std::string issue_kind;  // kind of the first difference, or of the agreement
  std::optional<bool> equal;
  std::string reason;
  uint64_t python_rows = 0;
  uint64_t inproc_rows = 0;
  std::optional<uint64_t> first_mismatch_index;
  std::optional<std::string> first_mismatch_field;
  nlohmann::json first_mismatch_python;  // null when there is none
  nlohmann::json first_mismatch_inproc;
};

// `primary` compares t, o, h, l, c, v, a and turnover; `ohlcva` leaves turnover out.
enum class CandidateCompareMode { primary, ohlcva };

// The value arrays that follow the time array: `history_v` is "v";
// `relative_strength` is stock_rs, sw1_rs, sw2_rs; `ma750_resonance` is ma15,
// ma30, ma60, spread_bg_pct.
enum class SeriesCompareKind { history_v, relative_strength, ma750_resonance };

// Takes the parsed sidecar payload and the native candidate. Returns
// "unavailable", "candidate_error", "mismatch" (first differing bar and field)
// or the mode's agreement. Never fails.
PayloadCompareIssue compare_candidate_payload(const HistoryPayloadReport& python, const HistoryCandidate& candidate,
                                              CandidateCompareMode mode);

// Takes two payload values (any JSON; a non-object has status "error").
// Returns "blocked" at the first difference of status, times or the kind's
// arrays (tolerance 1e-4 for numbers), else "ok". Never fails.
PayloadCompareIssue compare_series_payloads(SeriesCompareKind kind, const nlohmann::json& python,
                                            const nlohmann::json& inproc);

// The ten members of `issue`, absent values null, names in byte order.
nlohmann::json compare_issue_json(const PayloadCompareIssue& issue);

// A series difference: status "blocked", `equal` false.
PayloadCompareIssue blocked_compare_issue(std::string issue_kind, std::string reason, uint64_t python_rows,
                                          uint64_t inproc_rows, std::optional<uint64_t> index,
                                          std::optional<std::string> field, nlohmann::json python_value,
                                          nlohmann::json inproc_value);

}  // namespace orv::history
