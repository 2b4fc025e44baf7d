#include "backend/history/history_payload.hpp"

#include <cmath>
#include <limits>

namespace orv::history {
namespace {

using nlohmann::json;

json as_json(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The array member `name` of `payload`, or null when absent or not an array.
const json* array_member(const json& payload, const char* name) {
  auto it = payload.find(name);
  return it == payload.end() || !it->is_array() ? nullptr : &*it;
}

std::optional<double> number_at(const json* array, size_t index) {
  if (array == nullptr || index >= array->size()) return std::nullopt;
  const json& element = (*array)[index];
  if (!element.is_number()) return std::nullopt;
  return element.get<double>();
}

// std::round of a finite value without the library call: below 2^52 the
// truncation and its remainder are exact; from there on every double is whole.
double round_half_away_from_zero(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  return std::copysign(static_cast<double>(round_half_away(x)), x);  // -0.3 rounds to -0.0, as std::round does
}

// The rounded price of `value`, or NaN where there is none (a finite price
// never rounds to NaN). A plain double: an optional returned through the
// stack is written in parts and read whole, a stall in loops over bars.
inline double rounded_price_value(double value) {
  if (!std::isfinite(value)) return std::numeric_limits<double>::quiet_NaN();
  const double scaled = value * 10000.0;
  if (!std::isfinite(scaled)) return std::numeric_limits<double>::quiet_NaN();
  const double out = round_half_away_from_zero(scaled) / 10000.0;
  return std::isfinite(out) ? out : std::numeric_limits<double>::quiet_NaN();
}

// Stores the rounded price of `in` into `out` in place.
inline void set_rounded_price(std::optional<double>& out, const std::optional<double>& in) {
  if (in) {
    const double r = rounded_price_value(*in);
    if (!std::isnan(r)) {
      out = r;
      return;
    }
  }
  out.reset();
}

}  // namespace

std::optional<double> rounded_price(const std::optional<double>& value) {
  std::optional<double> out;
  set_rounded_price(out, value);
  return out;
}

std::optional<double> rounded_volume(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::round(*value);
}

namespace {

// A rounded price rounded again. Below 1e11 the scaled value is an integer
// under 2^50, which the division and the next scaling return within a
// quarter, so the second rounding gives back the same double.
void set_rounded_price_again(std::optional<double>& out, const std::optional<double>& value) {
  if (value && std::fabs(*value) < 1e11) {
    out = *value;
    return;
  }
  set_rounded_price(out, value);
}

// Rounds `bar` in place: `set_price` its prices and amount, `set_volume` its
// volume; the turnover is always rounded in full (it may have been replaced).
// In place, not into a fresh bar: an optional written in parts and then read
// whole (a copy of the bar) stalls loops over bars.
template <class SetPrice, class SetVolume>
inline void round_bar_with(HistoryBar& bar, SetPrice set_price, SetVolume set_volume) {
  set_price(bar.open);
  set_price(bar.high);
  set_price(bar.low);
  set_price(bar.close);
  set_volume(bar.volume);
  set_price(bar.amount);
  set_rounded_price(bar.turnover, bar.turnover);
}

inline void round_bar_once(HistoryBar& bar) {
  round_bar_with(
      bar, [](std::optional<double>& v) { set_rounded_price(v, v); },
      [](std::optional<double>& v) {
        if (v && std::isfinite(*v))
          *v = std::round(*v);
        else
          v.reset();
      });
}

inline void round_bar_again(HistoryBar& bar) {
  round_bar_with(
      bar, [](std::optional<double>& v) { set_rounded_price_again(v, v); },
      [](std::optional<double>&) {});  // a whole number stays whole
}

}  // namespace

void round_bar(HistoryBar& bar, bool prices_rounded) {
  if (prices_rounded)
    round_bar_again(bar);
  else
    round_bar_once(bar);
}

void round_bars(std::vector<HistoryBar>& bars, bool prices_rounded) {
  for (HistoryBar& b : bars) round_bar(b, prices_rounded);
}

std::vector<HistoryBar> rounded_bars(const std::vector<HistoryBar>& bars, bool prices_rounded) {
  std::vector<HistoryBar> out = bars;
  round_bars(out, prices_rounded);
  return out;
}

std::optional<int64_t> json_i64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

json udf_history_payload_writer(const std::vector<HistoryBar>& bars,
                                std::optional<int64_t> next_time) {
  json out = json::object();
  if (next_time) out["nextTime"] = *next_time;
  if (bars.empty()) {
    out["s"] = "no_data";
    return out;
  }
  out["s"] = "ok";
  json t = json::array(), o = json::array(), h = json::array(), l = json::array();
  json c = json::array(), v = json::array(), a = json::array(), turnover = json::array();
  for (json* array : {&t, &o, &h, &l, &c, &v, &a, &turnover}) array->get_ref<json::array_t&>().reserve(bars.size());
  for (const HistoryBar& bar : bars) {
    t.push_back(bar.t);
    o.push_back(as_json(rounded_price(bar.open)));
    h.push_back(as_json(rounded_price(bar.high)));
    l.push_back(as_json(rounded_price(bar.low)));
    c.push_back(as_json(rounded_price(bar.close)));
    v.push_back(as_json(rounded_volume(bar.volume)));
    a.push_back(as_json(rounded_price(bar.amount)));
    turnover.push_back(as_json(rounded_price(bar.turnover)));
  }
  out["t"] = std::move(t);
  out["o"] = std::move(o);
  out["h"] = std::move(h);
  out["l"] = std::move(l);
  out["c"] = std::move(c);
  out["v"] = std::move(v);
  out["a"] = std::move(a);
  out["turnover"] = std::move(turnover);
  return out;
}

json udf_no_data_reply(int64_t next_time) { return {{"nextTime", next_time}, {"s", "no_data"}}; }

json udf_error_reply(std::string_view message) {
  return {{"errmsg", std::string(message)}, {"s", "error"}};
}

PayloadBars read_payload_bars(const json& value, bool lengths_agree) {
  PayloadBars out;
  if (!value.is_object()) return out;
  if (auto it = value.find("s"); it != value.end() && it->is_string())
    out.status = it->get<std::string>();
  if (auto it = value.find("nextTime"); it != value.end()) out.next_time = json_i64(*it);
  if (auto it = value.find("errmsg"); it != value.end() && it->is_string())
    out.errmsg = it->get<std::string>();
  if (out.status != "ok" || !lengths_agree) return out;
  const json* times = array_member(value, "t");
  if (times == nullptr) return out;
  const json *o = array_member(value, "o"), *h = array_member(value, "h"), *l = array_member(value, "l");
  const json *c = array_member(value, "c"), *v = array_member(value, "v"), *a = array_member(value, "a");
  const json* turnover = array_member(value, "turnover");
  out.bars.reserve(times->size());
  for (size_t i = 0; i < times->size(); ++i) {
    std::optional<int64_t> t = json_i64((*times)[i]);
    if (!t) continue;
    HistoryBar bar;
    bar.t = *t;
    bar.open = number_at(o, i);
    bar.high = number_at(h, i);
    bar.low = number_at(l, i);
    bar.close = number_at(c, i);
    bar.volume = number_at(v, i);
    bar.amount = number_at(a, i);
    bar.turnover = number_at(turnover, i);
    out.bars.push_back(bar);
  }
  return out;
}

std::optional<int64_t> candidate_next_time(const HistoryCandidate& candidate) {
  if (candidate.deferred_report) return candidate.deferred_report->next_time;
  if (!candidate.report.is_object()) return std::nullopt;
  auto it = candidate.report.find("next_time");
  if (it == candidate.report.end()) return std::nullopt;
  return json_i64(*it);
}

HistoryCandidate failed_candidate(std::string label, std::string reason) {
  HistoryCandidate out;
  out.label = std::move(label);
  out.error = std::move(reason);
  out.report = nullptr;
  return out;
}

}  // namespace orv::history
