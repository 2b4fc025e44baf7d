/*
 * Recomputes each bar's turnover from a candidate payload and reports whether it agrees with the
 * baseline's `turnover` array. turnover_shadow runs its gates first, then has
 * build_inproc_turnover_series make the native series. The baseline's turnover is put under `v`,
 * so both sides have the same s/t/v shape for the shared series comparison. The functions work on
 * their arguments alone and keep no state between calls.
 */
#include "backend/history/history_turnover_shadow.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "backend/history/history_window.hpp"
#include "backend/history/indicators_compare.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

constexpr std::string_view kEngine = "inproc-history-nullable-turnover-shadow";
constexpr std::string_view kDailySource = "pytdx_daily_turnover_source_capability";

// Whole UTC days since 1970-01-01, rounding toward negative infinity.
int64_t day_of(int64_t t) { return t / 86400 - (t % 86400 < 0 ? 1 : 0); }

// Scales, rounds and scales back: 1.23456 becomes 12345.6, then 12346, then 1.2346. The finite
// check comes last because a finite but huge input can overflow in the multiplication; it gives
// null too.
json rounded4(double value) {
  double out = std::round(value * 10000.0) / 10000.0;
  if (!std::isfinite(out)) return nullptr;
  return out;
}

// The pointer refers into `value` and is valid only while that object lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers check the type as well.
const json* turnover_member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// A missing member or one of another type becomes an empty array, so callers can loop over the
// result without a check.
json array_member_copy(const json& value, const char* name) {
  const json* m = turnover_member(value, name);
  return m && m->is_array() ? *m : json::array();
}

bool is_ok_text(const json* s) { return s && s->is_string() && s->get_ref<const std::string&>() == "ok"; }

// The members both forms of the shadow share.
json shadow_base(std::string_view resolution) {
  return {
      {"engine", kEngine},
      {"resolution", resolution},
      {"official_replacement_allowed", false},
      {"replacement_blocked_reason", "history_compare_shadow_only"},
      {"market_fetch", false},
      {"disk_cache_write", false},
      {"formal_history_unchanged", true},
  };
}

}  // namespace

InprocTurnoverSeries build_inproc_turnover_series(std::string_view resolution, const json& candidate_payload,
                                                  const std::vector<OutstandingSharePoint>& share_points,
                                                  const std::vector<TurnoverPoint>& daily_points) {
  InprocTurnoverSeries out;
  const json* s = turnover_member(candidate_payload, "s");
  json times = array_member_copy(candidate_payload, "t");
  json values = json::array();

  // Only the exact text "1D" takes this branch; "D" goes to the share method. A list of nothing
  // but non-finite points still enters it and gives null for every bar.
  if (resolution == "1D" && !daily_points.empty()) {
    std::map<int64_t, double> by_day;
    // Assignment lets the later list entry win for a day, while a skipped non-finite one cannot
    // displace an earlier good value.
    for (const TurnoverPoint& p : daily_points)
      if (std::isfinite(p.turnover)) by_day[day_of(p.t)] = p.turnover;
    for (const json& element : times) {
      // A time that is not an integer, such as 1.5, matches no day. It still pushes null, which
      // keeps `v` aligned with `t`.
      auto t = json_i64(element);
      auto it = t ? by_day.find(day_of(*t)) : by_day.end();
      values.push_back(it == by_day.end() ? json(nullptr) : rounded4(it->second));
    }
    out.turnover_source = kDailySource;
  } else {
    std::vector<OutstandingSharePoint> kept;
    // Dropping zero and negative shares before the search prevents a division by zero and lets a
    // bar reach back to an earlier usable point.
    for (const OutstandingSharePoint& p : share_points)
      if (std::isfinite(p.outstanding_share) && p.outstanding_share > 0) kept.push_back(p);
    // The binary search below needs ascending days. Stability keeps list order within one day, so
    // the last listed point of that day is used.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.day < b.day; });
    const json* volumes = turnover_member(candidate_payload, "v");
    for (size_t j = 0; j < times.size(); ++j) {
      json value = nullptr;
      auto t = json_i64(times[j]);
      const json* v = volumes && volumes->is_array() && j < volumes->size() ? &(*volumes)[j] : nullptr;
      if (t && v && v->is_number() && std::isfinite(v->get<double>()) && !kept.empty()) {
        int64_t day = day_of(*t);
        // The last kept point whose day is not after the bar's day.
        auto after = std::upper_bound(kept.begin(), kept.end(), day,
                                      [](int64_t d, const OutstandingSharePoint& p) { return d < p.day; });
        // With points at day 10 (1e8) and day 20 (2e8), a bar on day 15 with volume 1e6 finds day
        // 20, steps back to day 10 and gets 1e6 / 1e8 × 100 = 1.0. At begin() there is nothing to
        // step back to, so the value stays null.
        if (after != kept.begin()) value = rounded4(v->get<double>() / std::prev(after)->outstanding_share * 100.0);
      }
      values.push_back(std::move(value));
    }
    out.turnover_source = "outstanding_share_timeline";
  }
  out.payload = {{"s", s ? *s : json(nullptr)}, {"t", std::move(times)}, {"v", std::move(values)}};
  return out;
}

std::string turnover_known_risk(std::string_view resolution, size_t daily_point_count) {
  if (resolution == "1D")
    return daily_point_count > 0 ? std::string(kDailySource) : "python_daily_turnover_source_missing";
  if (is_high_period(resolution)) return "high_period_volume_div_outstanding_share_bucket";
  return "volume_div_outstanding_share";
}

// The count passed on is 0, so a skipped "1D" reports the missing-source risk even when daily
// points were supplied.
json skipped_turnover_shadow(std::string_view resolution, std::string_view reason) {
  json out = shadow_base(resolution);
  out["status"] = "skipped";
  out["eligible"] = false;
  out["known_risk"] = turnover_known_risk(resolution, 0);
  out["takeover_allowed"] = false;
  out["reason"] = reason;
  return out;
}

json turnover_shadow(const std::optional<json>& baseline, const json& candidate_payload, std::string_view resolution,
                     const std::vector<OutstandingSharePoint>& share_points,
                     const std::vector<TurnoverPoint>& daily_points) {
  // The order matters: each check makes the next one's access valid, and the first that fails
  // decides the reason.
  if (!baseline) return skipped_turnover_shadow(resolution, "python_baseline_unavailable");
  if (!is_ok_text(turnover_member(*baseline, "s"))) return skipped_turnover_shadow(resolution, "python_baseline_not_ok");
  const json* turnover = turnover_member(*baseline, "turnover");
  if (!turnover || !turnover->is_array()) return skipped_turnover_shadow(resolution, "python_baseline_has_no_turnover");
  if (turnover->empty()) return skipped_turnover_shadow(resolution, "python_baseline_turnover_empty");
  if (!is_ok_text(turnover_member(candidate_payload, "s"))) return skipped_turnover_shadow(resolution, "inproc_candidate_not_ok");

  json python_series = {{"s", "ok"}, {"t", array_member_copy(*baseline, "t")}, {"v", *turnover}};
  InprocTurnoverSeries inproc = build_inproc_turnover_series(resolution, candidate_payload, share_points, daily_points);
  PayloadCompareIssue issue = compare_series_payloads(SeriesCompareKind::history_v, python_series, inproc.payload);
  // A comparison without a verdict counts as unequal, which leads to "blocked".
  bool equal = issue.equal.value_or(false);

  json out = shadow_base(resolution);
  out["status"] = equal ? "match" : "blocked";
  out["eligible"] = true;
  out["turnover_source"] = inproc.turnover_source;
  out["known_risk"] = turnover_known_risk(resolution, daily_points.size());
  out["takeover_allowed"] = equal;
  out["comparison"] = compare_issue_json(issue);
  // Moved only now, since the comparison above has finished reading the payload.
  out["inproc_payload"] = std::move(inproc.payload);
  return out;
}

}  // namespace orv::history
