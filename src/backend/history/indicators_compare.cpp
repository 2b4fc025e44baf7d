/*
 * Decides whether two producers' results agree and records the first difference. There are two
 * separate paths: compare_candidate_payload walks parsed bars against a native candidate, driven
 * by the kBarFields table, while compare_series_payloads works on raw JSON and takes its array
 * names from series_fields. Both check from coarse to fine and return at the first difference, so
 * a later check can rely on the earlier ones, such as equal lengths before indexing. Either
 * verdict can then be turned into JSON by compare_issue_json.
 */
#include "backend/history/indicators_compare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "backend/market_packages/symbol_normalization.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

constexpr double kPriceTolerance = 1e-6;
constexpr double kTurnoverTolerance = 0.001;
// Sits a hair above 1e-4, so that a nominal difference of 1e-4 still passes when the binary
// subtraction rounds it slightly upwards.
constexpr double kSeriesTolerance = 0.000100000001;

enum class Tolerance { price, relative, turnover };

struct BarField {
  const char* name;
  std::optional<double> HistoryBar::*member;
  Tolerance tolerance;
};

// The order matters twice. The first differing entry is the one reported, so o wins over c when
// both differ, and turnover has to stay last because the ohlcva mode leaves it out by dropping the
// final entry.
constexpr std::array<BarField, 7> kBarFields = {{
    {"o", &HistoryBar::open, Tolerance::price},
    {"h", &HistoryBar::high, Tolerance::price},
    {"l", &HistoryBar::low, Tolerance::price},
    {"c", &HistoryBar::close, Tolerance::price},
    {"v", &HistoryBar::volume, Tolerance::relative},
    {"a", &HistoryBar::amount, Tolerance::relative},
    {"turnover", &HistoryBar::turnover, Tolerance::turnover},
}};

// Comparisons with NaN never agree: each test is written as "within".
bool within(double x, double y, Tolerance tolerance) {
  double diff = std::fabs(x - y);
  switch (tolerance) {
    case Tolerance::price:
      return diff <= kPriceTolerance;
    case Tolerance::turnover:
      return diff <= kTurnoverTolerance;
    case Tolerance::relative:
      // The limit is 0.0005 of the larger magnitude but at least 1, so the floor governs up to a
      // magnitude of 2000. For 1000000 against 1000400 the limit is 500.2 and the difference of
      // 400 passes; 1000 against 1001.1 fails on the floor.
      return diff <= std::max(std::max(std::fabs(x), std::fabs(y)) * 0.0005, 1.0);
  }
  return false;
}

// A value absent on both sides counts as agreement, but absent against present is a difference
// whatever the present value is, 0 included.
bool values_agree(const std::optional<double>& x, const std::optional<double>& y, Tolerance tolerance) {
  if (!x && !y) return true;
  if (!x || !y) return false;
  return within(*x, *y, tolerance);
}

// JSON has no NaN or infinity, so these are reported as null just like an absent value. A mismatch
// can therefore show null on both sides.
json finite_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// For field c this gives ohlcva_c_mismatch or bar_c_mismatch, depending on the mode. Turnover gets
// a kind without the bar_ prefix; it arises in primary mode only, since the ohlcva walk doesn't
// reach it.
std::string mismatch_kind(CandidateCompareMode mode, std::string_view field) {
  if (mode == CandidateCompareMode::ohlcva) return "ohlcva_" + std::string(field) + "_mismatch";
  if (field == "turnover") return "turnover_mismatch";
  return "bar_" + std::string(field) + "_mismatch";
}

PayloadCompareIssue candidate_agreement(CandidateCompareMode mode, uint64_t rows) {
  PayloadCompareIssue out;
  out.status = "match";
  bool primary = mode == CandidateCompareMode::primary;
  out.issue_kind = primary ? "match" : "ohlcva_match";
  out.reason = primary ? "bars_equal" : "ohlcva_equal_turnover_ignored";
  out.equal = true;
  out.python_rows = rows;
  out.inproc_rows = rows;
  return out;
}

PayloadCompareIssue candidate_mismatch(std::string kind, std::string reason, uint64_t python_rows,
                                       uint64_t inproc_rows, std::optional<uint64_t> index, std::string field,
                                       json python_value, json inproc_value) {
  PayloadCompareIssue out;
  out.status = "mismatch";
  out.issue_kind = std::move(kind);
  out.reason = std::move(reason);
  out.equal = false;
  out.python_rows = python_rows;
  out.inproc_rows = inproc_rows;
  out.first_mismatch_index = index;
  out.first_mismatch_field = std::move(field);
  out.first_mismatch_python = std::move(python_value);
  out.first_mismatch_inproc = std::move(inproc_value);
  return out;
}

std::string summary_status(const json& summary) {
  if (!summary.is_object()) return "";
  auto it = summary.find("status");
  if (it == summary.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

json optional_time(const std::optional<int64_t>& t) { return t ? json(*t) : json(nullptr); }

// The arrays are static because the returned span only points at them. Their order is the order of
// comparison and so decides which array is reported when several differ.
std::span<const char* const> series_fields(SeriesCompareKind kind) {
  static constexpr const char* kHistory[] = {"v"};
  static constexpr const char* kRelativeStrength[] = {"stock_rs", "sw1_rs", "sw2_rs"};
  static constexpr const char* kResonance[] = {"ma15", "ma30", "ma60", "spread_bg_pct"};
  switch (kind) {
    case SeriesCompareKind::history_v:
      return kHistory;
    case SeriesCompareKind::relative_strength:
      return kRelativeStrength;
    case SeriesCompareKind::ma750_resonance:
      return kResonance;
  }
  return {};
}

// Member `name` of an object, or nullptr.
const json* compare_member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

json compare_member_or_null(const json& value, const char* name) {
  const json* m = compare_member(value, name);
  return m ? *m : json(nullptr);
}

// A payload that is no object, or whose s is missing or not a text, counts as error, so two such
// payloads have equal statuses.
std::string series_status(const json& value) {
  const json* s = compare_member(value, "s");
  return s && s->is_string() ? s->get<std::string>() : "error";
}

// Elements for which json_i64 yields no integer are dropped, so the result may be shorter than the
// raw array: [1, 2.5, 3] becomes [1, 3].
std::vector<int64_t> series_times(const json& value) {
  std::vector<int64_t> out;
  const json* t = compare_member(value, "t");
  if (!t || !t->is_array()) return out;
  out.reserve(t->size());
  for (const json& element : *t)
    if (auto time = json_i64(element)) out.push_back(*time);
  return out;
}

// Numbers are compared as doubles, so the integer 7 agrees with 7.0. Mixed types go to plain JSON
// equality, where null differs from 0 and "5" from 5.
bool series_elements_agree(const json& x, const json& y) {
  if (x.is_number() && y.is_number()) return std::fabs(x.get<double>() - y.get<double>()) <= kSeriesTolerance;
  if (x.is_null() && y.is_null()) return true;
  return x == y;
}

}  // namespace

PayloadCompareIssue compare_candidate_payload(const HistoryPayloadReport& python, const HistoryCandidate& candidate,
                                              CandidateCompareMode mode) {
  const uint64_t python_rows = python.bars.size();
  const uint64_t inproc_rows = candidate.bars.size();
  // `equal` stays unset here, which the JSON form shows as null: no comparison took place, as
  // opposed to one that found a difference.
  if (!candidate.implemented) {
    PayloadCompareIssue out;
    out.status = "unavailable";
    out.issue_kind = "inproc_candidate_not_implemented";
    out.reason = "inproc_candidate_not_implemented";
    out.python_rows = python_rows;
    return out;
  }
  if (candidate.error) {
    std::string_view text = *candidate.error;
    PayloadCompareIssue out;
    out.status = "candidate_error";
    // The kind is the trimmed text before the first colon. Without a colon, find returns npos and
    // substr keeps the whole text, so the entire message becomes the kind.
    out.issue_kind = std::string(market::trim_white_space(text.substr(0, text.find(':'))));
    out.reason = *candidate.error;
    out.equal = false;
    out.python_rows = python_rows;
    out.inproc_rows = inproc_rows;
    return out;
  }
  // With no bars on either side, the status and the next time are what is left to tell the
  // payloads apart. If just one side is empty, the row count check below reports it.
  if (python_rows == 0 && inproc_rows == 0) {
    std::string inproc_status = summary_status(candidate_report(candidate));
    if (python.status != inproc_status)
      return candidate_mismatch("empty_status_mismatch", "empty_payload_status_mismatch", 0, 0, std::nullopt, "s",
                                python.status, inproc_status);
    std::optional<int64_t> inproc_next = candidate_next_time(candidate);
    if (python.next_time != inproc_next)
      return candidate_mismatch("next_time_mismatch", "empty_payload_next_time_mismatch", 0, 0, std::nullopt,
                                "nextTime", optional_time(python.next_time), optional_time(inproc_next));
    return candidate_agreement(mode, 0);
  }
  // Has to precede the walk, which indexes the candidate's bars by the sidecar's row number.
  if (python_rows != inproc_rows)
    return candidate_mismatch("row_count_mismatch", "row_count_mismatch", python_rows, inproc_rows, std::nullopt,
                              "rows", python_rows, inproc_rows);

  const size_t field_count = mode == CandidateCompareMode::primary ? kBarFields.size() : kBarFields.size() - 1;
  for (size_t i = 0; i < python.bars.size(); ++i) {
    const HistoryBar& p = python.bars[i];
    const HistoryBar& n = candidate.bars[i];
    // Times must be equal exactly and are checked before the values, so a shifted bar is reported
    // as a time difference and not as a price difference.
    if (p.t != n.t)
      return candidate_mismatch(mismatch_kind(mode, "t"), "bar_value_mismatch", python_rows, inproc_rows, i, "t",
                                p.t, n.t);
    for (size_t f = 0; f < field_count; ++f) {
      const BarField& field = kBarFields[f];
      const auto& x = p.*field.member;
      const auto& y = n.*field.member;
      if (values_agree(x, y, field.tolerance)) continue;
      return candidate_mismatch(mismatch_kind(mode, field.name), "bar_value_mismatch", python_rows, inproc_rows, i,
                                field.name, finite_or_null(x), finite_or_null(y));
    }
  }
  return candidate_agreement(mode, python_rows);
}

PayloadCompareIssue blocked_compare_issue(std::string issue_kind, std::string reason, uint64_t python_rows,
                                          uint64_t inproc_rows, std::optional<uint64_t> index,
                                          std::optional<std::string> field, json python_value, json inproc_value) {
  PayloadCompareIssue out;
  out.status = "blocked";
  out.issue_kind = std::move(issue_kind);
  out.equal = false;
  out.reason = std::move(reason);
  out.python_rows = python_rows;
  out.inproc_rows = inproc_rows;
  out.first_mismatch_index = index;
  out.first_mismatch_field = std::move(field);
  out.first_mismatch_python = std::move(python_value);
  out.first_mismatch_inproc = std::move(inproc_value);
  return out;
}

PayloadCompareIssue compare_series_payloads(SeriesCompareKind kind, const json& python, const json& inproc) {
  const std::string python_status = series_status(python);
  const std::string inproc_status = series_status(inproc);
  // Extracted before any check, so that every verdict can carry both row counts, the status
  // mismatch included.
  const std::vector<int64_t> python_times = series_times(python);
  const std::vector<int64_t> inproc_times = series_times(inproc);
  const uint64_t pr = python_times.size();
  const uint64_t ir = inproc_times.size();

  auto agreement = [&](const char* reason) {
    PayloadCompareIssue out;
    out.status = "ok";
    out.issue_kind = "none";
    out.equal = true;
    out.reason = reason;
    out.python_rows = pr;
    out.inproc_rows = ir;
    return out;
  };

  // The reported values are the raw s members, so a missing status appears as null and not as the
  // substituted error.
  if (python_status != inproc_status)
    return blocked_compare_issue("status_mismatch", "payload status differs", pr, ir, std::nullopt, "s",
                                 compare_member_or_null(python, "s"), compare_member_or_null(inproc, "s"));
  // Equal statuses other than ok end the comparison here: two no_data payloads agree even with 2
  // times on one side and 0 on the other.
  if (python_status != "ok") return agreement("non-ok statuses match");

  if (pr != ir)
    return blocked_compare_issue("timeline_length_mismatch", "time array length differs", pr, ir, std::nullopt, "t",
                                 python_times, inproc_times);
  for (size_t i = 0; i < python_times.size(); ++i)
    if (python_times[i] != inproc_times[i])
      return blocked_compare_issue("timeline_mismatch", "time value differs", pr, ir, i, "t", python_times[i],
                                   inproc_times[i]);

  for (const char* name : series_fields(kind)) {
    const json* x = compare_member(python, name);
    const json* y = compare_member(inproc, name);
    // A member that isn't an array counts as missing. The sidecar side is tested first, so it is
    // the one named when both lack the array.
    if (!x || !x->is_array())
      return blocked_compare_issue("missing_field", "python payload missing field", pr, ir, std::nullopt, name,
                                   nullptr, y ? *y : json(nullptr));
    if (!y || !y->is_array())
      return blocked_compare_issue("missing_field", "inproc payload missing field", pr, ir, std::nullopt, name, *x,
                                   nullptr);
    if (x->size() != y->size())
      return blocked_compare_issue("field_length_mismatch", "field array length differs", pr, ir, std::nullopt, name,
                                   x->size(), y->size());
    for (size_t j = 0; j < x->size(); ++j)
      if (!series_elements_agree((*x)[j], (*y)[j]))
        return blocked_compare_issue("value_mismatch", "field value differs", pr, ir, j, name, (*x)[j], (*y)[j]);
  }
  return agreement("payloads match");
}

json compare_issue_json(const PayloadCompareIssue& issue) {
  auto optional_index = [](const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  return {
      {"status", issue.status},
      {"issue_kind", issue.issue_kind},
      {"equal", issue.equal ? json(*issue.equal) : json(nullptr)},
      {"reason", issue.reason},
      {"python_rows", issue.python_rows},
      {"inproc_rows", issue.inproc_rows},
      {"first_mismatch_index", optional_index(issue.first_mismatch_index)},
      {"first_mismatch_field", issue.first_mismatch_field ? json(*issue.first_mismatch_field) : json(nullptr)},
      {"first_mismatch_python", issue.first_mismatch_python},
      {"first_mismatch_inproc", issue.first_mismatch_inproc},
  };
}

}  // namespace orv::history
