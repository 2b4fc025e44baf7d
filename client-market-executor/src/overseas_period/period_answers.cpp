#include "overseas_period/period_answers.hpp"

#include <cmath>

namespace cme {

namespace {

JsonValue number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return JsonValue(nullptr);
  return JsonValue(*v);
}

JsonValue pair(const TimePair& p) {
  JsonValue a = JsonValue::array();
  a.push_back(p.first);
  a.push_back(p.second);
  return a;
}

}  // namespace

JsonValue write_ashare_period_bars(const std::vector<AsharePeriodBar>& bars) {
  JsonValue out = JsonValue::array();
  for (const auto& b : bars) {
    JsonValue o = JsonValue::object();
    o["t"] = b.t;
    o["open"] = number(b.open);
    o["high"] = number(b.high);
    o["low"] = number(b.low);
    o["close"] = number(b.close);
    o["volume"] = number(b.volume);
    o["amount"] = number(b.amount);
    out.push_back(std::move(o));
  }
  return out;
}

JsonValue write_ashare_period_plan(const AsharePeriodPlan& plan) {
  JsonValue o = JsonValue::object();
  o["target_resolution"] = plan.target_resolution;
  o["base_resolution"] = plan.base_resolution;
  o["base_countback"] = plan.base_countback;
  o["required_base_countback"] = plan.required_base_countback;
  o["base_from"] = plan.base_from;
  return o;
}

JsonValue write_ashare_index_calendar_base(const std::optional<std::pair<std::string, std::int64_t>>& base) {
  if (!base) return JsonValue(nullptr);
  JsonValue a = JsonValue::array();
  a.push_back(base->first);
  a.push_back(base->second);
  return a;
}

JsonValue write_us_equity_calendar(const std::map<std::int64_t, std::int64_t>& sessions) {
  JsonValue out = JsonValue::array();
  for (const auto& s : sessions) out.push_back(pair(s));
  return out;
}

JsonValue write_time_pairs(const std::vector<std::optional<TimePair>>& pairs) {
  JsonValue out = JsonValue::array();
  for (const auto& p : pairs) out.push_back(p ? pair(*p) : JsonValue(nullptr));
  return out;
}

JsonValue write_time_pairs(const std::vector<TimePair>& pairs) {
  JsonValue out = JsonValue::array();
  for (const auto& p : pairs) out.push_back(pair(p));
  return out;
}

JsonValue write_index_grid(const std::vector<std::optional<IndexGridEntry>>& entries) {
  JsonValue out = JsonValue::array();
  for (const auto& e : entries) {
    if (!e) {
      out.push_back(JsonValue(nullptr));
      continue;
    }
    JsonValue a = JsonValue::array();
    for (const std::int64_t v : *e) a.push_back(v);
    out.push_back(std::move(a));
  }
  return out;
}

JsonValue write_integers(const std::vector<std::int64_t>& values) {
  JsonValue out = JsonValue::array();
  for (const std::int64_t v : values) out.push_back(v);
  return out;
}

}  // namespace cme
