/*
 * Decides whether a history candidate may be served and turns an accepted one into its reply. A
 * candidate is judged either from a payload already built or straight from its bars, where a
 * deferred report made for the same query and clock spares the lookup of its failure code. After
 * acceptance, servable_candidate_payload writes the reply text directly from the bars, while
 * reply_payload_of gives the same pair of text and members for a ready JSON value.
 */
#include "backend/history/history_candidate_checks.hpp"

#include <algorithm>
#include <cstdlib>

#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_validation.hpp"

namespace orv::history {

using nlohmann::json;

json no_data_marker_payload() { return {{"noData", true}, {"s", "no_data"}}; }

bool is_servable_candidate(const HistoryQuery& query, const HistoryCandidate& candidate, const json& payload,
                           std::string_view prefix, int64_t now) {
  if (candidate.error || !std::string_view(candidate.label).starts_with(prefix)) return false;
  if (!payload.is_object()) return false;
  auto s = payload.find("s");
  // The type is checked before get_ref, which throws on a member that is not a string.
  if (s == payload.end() || !s->is_string()) return false;
  const auto& status = s->get_ref<const std::string&>();
  if (status != "ok" && status != "no_data") return false;
  HistoryPayloadReport report = udf_history_payload_reader(payload, query, now);
  return report.validation_errors.empty() && report.outside_requested_window == 0;
}

bool is_servable_candidate_reply(const HistoryQuery& query, const HistoryCandidate& candidate,
                                 std::string_view prefix, int64_t now) {
  if (candidate.error || !std::string_view(candidate.label).starts_with(prefix)) return false;
  // An unimplemented candidate or one whose report lists a failure replies with an error.
  if (!candidate.implemented) return false;
  // A deferred report measured against this request and clock lists no
  // failure when the bars are servable: the check covers each error word it
  // can give (order, repeats, window, missing prices, negative volume).
  const DeferredReport* deferred = candidate.deferred_report.get();
  // Both the clock and the whole query must match, since a report measured against another window
  // could list a failure that the bar check below does not find.
  const bool failure_implied = deferred && deferred->now_secs == now && deferred->query == query;
  if (!failure_implied && candidate_failure_code(candidate)) return false;
  return udf_history_bars_servable(candidate.bars, query, now);
}

json drop_null_turnover(json payload) {
  if (!payload.is_object()) return payload;
  auto it = payload.find("turnover");
  if (it == payload.end() || !it->is_array()) return payload;
  if (std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_null(); })) payload.erase(it);
  return payload;
}

HistoryReplyPayload servable_candidate_payload(const HistoryCandidate& candidate) {
  const std::optional<int64_t> next_time = candidate_next_time(candidate);
  HistoryReplyPayload out;
  out.members = json::object();
  if (next_time) out.members["nextTime"] = *next_time;
  if (candidate.bars.empty()) {
    out.members["s"] = "no_data";
  } else {
    out.members["s"] = "ok";
    out.members["t"] = json::array();
    json::array_t& t = out.members["t"].get_ref<json::array_t&>();
    t.reserve(candidate.bars.size());
    for (const HistoryBar& bar : candidate.bars) t.emplace_back(bar.t);
  }
  // The column is decided on the rounded value: when no bar has one, the member is left out, as
  // drop_null_turnover would do.
  const bool with_turnover = std::any_of(candidate.bars.begin(), candidate.bars.end(),
                                         [](const HistoryBar& b) { return rounded_price(b.turnover).has_value(); });
  out.text = udf_history_payload_text(candidate.bars, next_time, with_turnover);
#ifndef NDEBUG
  // Debug builds check the direct writer against the payload value it replaces.
  if (out.text != json_text(drop_null_turnover(history_candidate_reply(candidate)))) std::abort();
#endif
  return out;
}

HistoryReplyPayload reply_payload_of(const json& value) {
  HistoryReplyPayload out;
  // The text is taken from the whole value before the arrays are erased. A value that is not an
  // object keeps its members as they are, since erasing by key throws on it.
  out.text = json_text(value);
  out.members = value;
  if (out.members.is_object())
    for (const char* name : {"o", "h", "l", "c", "v", "a", "turnover"}) out.members.erase(name);
  return out;
}

bool is_insufficient_coverage_failure(int64_t to, const json& rejection, int64_t now) {
  // With now = 1781000000, `to` must be below 1780971200 to count as historical.
  if (to <= 0 || now <= 0 || to >= now - 28800) return false;
  if (!rejection.is_object()) return false;
  auto it = rejection.find("candidate_error");
  if (it == rejection.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  // The prefix has 51 characters, so a rejection that is the prefix alone still passes the length
  // test.
  return text.size() > 50 && text.starts_with(kInsufficientCoveragePrefix);
}

}  // namespace orv::history
