/*
 * Handles one comparison request from raw text to reply. The body is parsed, its kind is mapped to
 * a number, and that number selects both the function that computes the candidate and the rule set
 * that compares it with the sidecar's payload. A candidate supplied in the body is used in place
 * of a computed one. The computing functions return either a payload or a refusal text, and the
 * first refusal met becomes the error response. Nothing is kept between requests.
 */
#include "backend/indicators/indicator_shadow.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/indicators_compare.hpp"
#include "backend/indicators/indicator_reply.hpp"
#include "backend/indicators/indicator_series.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/json_document.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

// The member `a`, else `b` (only when `a` is absent), or nullptr.
const json* shadow_member(const json& body, std::string_view a, std::string_view b = {}) {
  if (!body.is_object()) return nullptr;
  // A member holding JSON null still counts as present, so a null `a` hides `b`. The returned
  // pointer refers into `body` and is valid only while `body` lives unchanged.
  auto it = body.find(a);
  if (it != body.end()) return &*it;
  if (b.empty()) return nullptr;
  it = body.find(b);
  return it == body.end() ? nullptr : &*it;
}

// Accepts integers only: 2.0 gives none, as do text and null. The unsigned case comes first
// because the library also reports unsigned numbers as integers, and a value above the int64
// maximum must be refused before the cast.
std::optional<int64_t> shadow_int(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Elements that are not usable integers are dropped, not replaced, so the result can be shorter
// than the array and positions need not match.
std::vector<int64_t> shadow_int_elements(const json& arr) {
  std::vector<int64_t> out;
  for (const auto& e : arr)
    if (auto v = shadow_int(e)) out.push_back(*v);
  return out;
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 and 86400 the
// quotient is 0 with a remainder of -1, the signs differ, and the result becomes -1, the day
// before the epoch. `b` must not be 0.
int64_t shadow_floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string shadow_text(const json& body, std::string_view key) {
  const json* v = shadow_member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The number is used as an index: it picks the candidate function and the entry of kKinds in
// indicator_shadow_compare, so all three must keep the same order. The returned name is a literal
// and does not depend on the body's lifetime.
std::optional<std::pair<int, std::string_view>> shadow_kind(const json& body) {
  const json* kind = shadow_member(body, "kind", "indicator");
  if (!kind || !kind->is_string()) return std::nullopt;
  std::string_view name = user_data::trim_unicode(kind->get_ref<const std::string&>());
  if (name == "turnover" || name == "/turnover") return std::pair{0, std::string_view("turnover")};
  if (name == "rs" || name == "relative_strength" || name == "/relative_strength")
    return std::pair{1, std::string_view("relative_strength")};
  if (name == "ma750" || name == "ma750_resonance" || name == "/ma750_resonance")
    return std::pair{2, std::string_view("ma750_resonance")};
  return std::nullopt;
}

using Candidate = std::expected<json, std::string_view>;

Candidate shadow_ma750_candidate(const json& body) {
  std::vector<int64_t> targets;
  const json* timeline = shadow_member(body, "timeline");
  // An array here wins even when it is empty. A timeline of another type is treated like an absent
  // one, and the times come from the history payload's `t`.
  if (timeline && timeline->is_array()) {
    targets = shadow_int_elements(*timeline);
  } else {
    const json* history = shadow_member(body, "history_payload");
    const json* t = history && history->is_object() && history->contains("t") ? &(*history)["t"] : nullptr;
    if (!t || !t->is_array()) return std::unexpected("missing timeline");
    targets = shadow_int_elements(*t);
  }
  std::array<Series, 3> ma;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kInputs = {
      {{"ma15_payload", "ma15"}, {"ma30_payload", "ma30"}, {"ma60_payload", "ma60"}}};
  static constexpr std::array<std::string_view, 3> kMissing = {"missing ma15_payload", "missing ma30_payload",
                                                               "missing ma60_payload"};
  // The first absent input decides the refusal, in the order 15, 30, 60. Only presence is tested,
  // so a payload without usable rows goes on as whatever series the reader returns.
  for (std::size_t i = 0; i < 3; ++i) {
    const json* p = shadow_member(body, kInputs[i].first);
    if (!p) return std::unexpected(kMissing[i]);
    ma[i] = read_value_series(*p, kInputs[i].second);
  }
  return series_payload_json(ma_spread_series(ma_records(targets, ma[0], ma[1], ma[2])));
}

Candidate shadow_rs_candidate(const json& body) {
  const json* stock = shadow_member(body, "main_history_payload", "main");
  if (!stock) return std::unexpected("missing main_history_payload");
  const json* bench = shadow_member(body, "benchmark_history_payload", "benchmark");
  if (!bench) return std::unexpected("missing benchmark_history_payload");
  // The default stays in force when the window is absent, zero, negative, a float or text; such a
  // window is not refused.
  std::size_t window = 52;
  if (const json* w = shadow_member(body, "window")) {
    if (w->is_number_unsigned() && w->get<uint64_t>() > 0) window = static_cast<std::size_t>(w->get<uint64_t>());
    else if (w->is_number_integer() && w->get<int64_t>() > 0) window = static_cast<std::size_t>(w->get<int64_t>());
  }
  // Always handed on, so a body without membership gives empty texts, the same as one whose
  // members are missing or not strings.
  Membership m;
  if (const json* mem = shadow_member(body, "membership"); mem && mem->is_object()) {
    m.sw1_code = shadow_text(*mem, "sw1_code");
    m.sw1_name = shadow_text(*mem, "sw1_name");
    m.sw2_code = shadow_text(*mem, "sw2_code");
    m.sw2_name = shadow_text(*mem, "sw2_name");
  }
  return series_payload_json(relative_strength_series(read_close_series(*stock), read_close_series(*bench), window, m));
}

Candidate shadow_turnover_candidate(const json& body) {
  const json* history = shadow_member(body, "history_payload");
  if (!history) return std::unexpected("missing history_payload");
  const json* shares = shadow_member(body, "float_shares", "shares");
  if (!shares) return std::unexpected("missing float_shares");
  auto out = turnover_candidate(*history, *shares);
  // None covers both a value that is not an array and an array without one valid entry, so both
  // get this refusal.
  if (!out) return std::unexpected("empty float_shares");
  return std::move(*out);
}

}  // namespace

// Builds a table of (day, shares) sorted by day, then looks up each bar's day in it by binary
// search. Bars come out in time order whatever their input order.
std::optional<json> turnover_candidate(const json& history, const json& shares) {
  if (!shares.is_array()) return std::nullopt;
  std::vector<std::pair<int64_t, double>> table;
  for (const auto& e : shares) {
    if (!e.is_object()) continue;
    std::optional<int64_t> day;
    if (auto d = e.find("date_days"); d != e.end()) day = shadow_int(*d);
    // `date_ts` is read only when `date_days` gave no usable integer. Its seconds are floored to a
    // UTC day, the same division as used for the bars below, so the two can be compared.
    if (!day) {
      if (auto ts = e.find("date_ts"); ts != e.end())
        if (auto v = shadow_int(*ts)) day = shadow_floor_div(*v, 86400);
    }
    const json* value = nullptr;
    // A `shares` member wins by being present: if it is null or text the entry is skipped, and
    // `outstanding_share` is not tried.
    if (auto s = e.find("shares"); s != e.end()) value = &*s;
    else if (auto o = e.find("outstanding_share"); o != e.end()) value = &*o;
    if (!day || !value || !value->is_number()) continue;
    double v = value->get<double>();
    // Keeps the divisor in the turnover formula above zero and finite.
    if (!std::isfinite(v) || v <= 0) continue;
    table.emplace_back(*day, v);
  }
  if (table.empty()) return std::nullopt;
  // Stability matters for duplicate days: entries keep their input order, and the lookup takes the
  // last one not after the bar, so the later entry wins.
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  struct Bar {
    int64_t t;
    std::optional<double> v;
  };
  std::vector<Bar> bars;
  if (history.is_object()) {
    auto t = history.find("t");
    auto v = history.find("v");
    if (t != history.end() && v != history.end() && t->is_array() && v->is_array()) {
      const std::size_t n = std::min(t->size(), v->size());
      for (std::size_t i = 0; i < n; ++i) {
        auto time = shadow_int((*t)[i]);
        if (!time) continue;
        Bar b{*time, std::nullopt};
        // A bar without a finite volume keeps its time and ends up with the value 0 instead of
        // disappearing from the reply.
        if ((*v)[i].is_number() && std::isfinite((*v)[i].get<double>())) b.v = (*v)[i].get<double>();
        bars.push_back(b);
      }
    }
  }
  std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.t < b.t; });
  json times = json::array(), values = json::array();
  for (const Bar& b : bars) {
    times.push_back(b.t);
    const int64_t day = shadow_floor_div(b.t, 86400);
    // `k` counts the entries dated on or before the bar's day, so entry k - 1 is the one in force.
    // With entries for days 10 and 20, a bar on day 15 gives k = 1 and uses day 10, while a bar on
    // day 9 gives k = 0 and has no shares.
    auto k = std::upper_bound(table.begin(), table.end(), day,
                              [](int64_t d, const auto& entry) { return d < entry.first; }) -
             table.begin();
    std::optional<double> turnover;
    // A volume of 5000 against 1000000 shares gives 0.5. The rounding returns none for a
    // non-finite result, which then becomes 0 like the other gaps.
    if (b.v && k > 0) turnover = round_to(*b.v / table[static_cast<std::size_t>(k - 1)].second * 100, 4);
    values.push_back(turnover ? json(*turnover) : json(0));
  }
  return json{{"s", "ok"}, {"t", std::move(times)}, {"v", std::move(values)}};
}

http::Response indicator_shadow_compare(std::string_view text) {
  // The size is tested before parsing, so an oversized body costs no parse.
  if (text.size() > kShadowCompareBodyLimit) return indicator_error_response("request body too large");
  json body = orv::parse_json_or_discarded(text);
  if (body.is_discarded()) return indicator_error_response("request body must be JSON");
  auto kind = shadow_kind(body);
  if (!kind) return indicator_error_response("unsupported indicator");
  const json* python = shadow_member(body, "python_payload", "python");
  if (!python) return indicator_error_response("missing python_payload");

  json candidate;
  // A supplied candidate is compared as it stands, and the inputs for computing one are then
  // neither needed nor checked.
  if (const json* given = shadow_member(body, "inproc_payload", "inproc")) {
    candidate = *given;
  } else {
    Candidate c = kind->first == 2   ? shadow_ma750_candidate(body)
                  : kind->first == 1 ? shadow_rs_candidate(body)
                                     : shadow_turnover_candidate(body);
    if (!c) return indicator_error_response(c.error());
    candidate = std::move(*c);
  }
  static constexpr std::array<history::SeriesCompareKind, 3> kKinds = {history::SeriesCompareKind::history_v,
                                                                       history::SeriesCompareKind::relative_strength,
                                                                       history::SeriesCompareKind::ma750_resonance};
  // Must run before the reply is built, because the reply takes over the candidate by move.
  history::PayloadCompareIssue issue =
      history::compare_series_payloads(kKinds[static_cast<std::size_t>(kind->first)], *python, candidate);
  json reply = {{"kind", std::string(kind->second)},
                {"takeover_allowed", issue.equal == true},
                {"official_replacement_allowed", false},
                {"replacement_blocked_reason", "shadow_compare_only"},
                {"market_fetch", false},
                {"disk_cache_write", false},
                {"formal_routes_unchanged", true},
                {"comparison", history::compare_issue_json(issue)},
                {"inproc_payload", std::move(candidate)}};
  // The replace handler writes a substitute character for invalid UTF-8, where the default handler
  // would throw.
  return indicator_response(200, kCandidateEngine, std::nullopt, std::nullopt, nullptr,
                            reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace orv::indicators
