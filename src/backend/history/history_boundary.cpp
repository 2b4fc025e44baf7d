/*
 * Keeps a mutex-guarded map from series key to the earliest known bar time and learns those times
 * from served history payloads. update() first lowers a stored time that an "ok" payload
 * undercuts, then passes record() a time when the source reports itself exhausted or a
 * package-eligible series answers "no_data". The free history_boundary functions forward to one
 * process-wide table. The predicates beside it keep no state: they judge the query and payload
 * they are given, with the clock passed in as an argument.
 */
#include "backend/history/history_boundary.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ashare_period/ashare_period.hpp"
#include "backend/history/history_payload.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Gives none for anything but an object with a non-empty "t" array, so callers can pass payloads
// of any shape.
std::optional<int64_t> first_time(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto t = payload.find("t");
  if (t == payload.end() || !t->is_array() || t->empty()) return std::nullopt;
  return json_i64(t->front());
}

bool status_is(const json& payload, const char* status) {
  if (!payload.is_object()) return false;
  auto s = payload.find("s");
  return s != payload.end() && s->is_string() && *s == status;
}

}  // namespace

// Only the symbol is upper-cased; resolutions that differ in letter case stay separate series.
std::string symbol_resolution_key(const HistoryQuery& query) {
  return market::ascii_upper(market::trim_white_space(query.symbol)) + "|" +
         std::string(market::trim_white_space(query.resolution));
}

std::optional<int64_t> HistoryBoundaryTable::get(const HistoryQuery& query) const {
  std::lock_guard lock(mutex_);
  auto it = boundaries_.find(symbol_resolution_key(query));
  if (it == boundaries_.end()) return std::nullopt;
  return it->second;
}

void HistoryBoundaryTable::record(const HistoryQuery& query, int64_t time) {
  // A zero or negative time would win every later min() and could never be raised again.
  if (time < 1) return;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = boundaries_.try_emplace(symbol_resolution_key(query), time);
  if (!inserted) it->second = std::min(it->second, time);
}

std::optional<std::string> HistoryBoundaryTable::update(const HistoryQuery& query, const json& payload,
                                                        const json& diagnostics, int64_t now_secs) {
  std::optional<std::string> line;
  std::optional<int64_t> t0 = first_time(payload);
  if (status_is(payload, "ok") && t0 && *t0 > 0) {
    // The lock ends with this block because record() below takes the same mutex, and one thread
    // must not lock a std::mutex twice.
    std::lock_guard lock(mutex_);
    auto it = boundaries_.find(symbol_resolution_key(query));
    // Only an existing entry is corrected; with nothing stored, an "ok" payload alone does not
    // show that older bars are absent.
    if (it != boundaries_.end() && *t0 < it->second) {
      line = "tdx_history_boundary_corrected symbol=" + escape_control_bytes(query.symbol) +
             " resolution=" + escape_control_bytes(query.resolution) + " previous=" + std::to_string(it->second) +
             " first=" + std::to_string(*t0) + "\n";
      std::fputs(line->c_str(), stderr);
      it->second = *t0;
    }
  }
  bool exhausted = false;
  bool source_exhausted = diagnostics.is_object() && diagnostics.contains("native_history_source_exhausted") &&
                          diagnostics["native_history_source_exhausted"] == true;
  // For a "TDX." symbol, exhaustion counts only if fewer bars than the countback came back: two
  // bars against a countback of 3 count, against 2 they do not.
  if (source_exhausted &&
      !(query.symbol.starts_with("TDX.") && !payload_short_of_countback(query, payload))) {
    // The request has to reach back before the first bar; otherwise that bar may just be the start
    // of the window asked for.
    if (status_is(payload, "ok") && t0 && query.from < *t0) record(query, *t0);
    exhausted = true;
  }
  if (eligible_for_server_packages(query) && payload.is_object() && payload.contains("s")) {
    if (status_is(payload, "ok")) {
      if (exhausted && payload_starts_after_gap(query.from, payload, now_secs) && payload_has_first_time(payload))
        record(query, *t0);
    } else if (status_is(payload, "no_data")) {
      auto n = payload.contains("nextTime") ? json_i64(payload["nextTime"]) : std::nullopt;
      // The next bar must lie at or after the window's end: nextTime=1710000000 is recorded for
      // to=1700000000 but not for to=1720000000.
      if (n && *n > 0 && query.to > 0 && *n >= query.to) record(query, *n);
    }
  }
  return line;
}

HistoryBoundaryTable& history_boundary_table() {
  static HistoryBoundaryTable table;
  return table;
}

std::optional<int64_t> history_boundary_get(const HistoryQuery& query) { return history_boundary_table().get(query); }

void record_history_boundary(const HistoryQuery& query, int64_t time) { history_boundary_table().record(query, time); }

// Drops the returned correction line, which update() has already written to standard error.
void history_boundary_update(const HistoryQuery& query, const json& payload, const json& diagnostics,
                             int64_t now_secs) {
  history_boundary_table().update(query, payload, diagnostics, now_secs);
}

// Shifts into UTC+8, floors to a day, takes 1 January of that year and shifts back. For 1704038399
// the shifted time is 2023-12-31 23:59:59, so the result is 1672502400.
int64_t current_year_start_china(int64_t now_secs) {
  using namespace std::chrono;
  constexpr int64_t kOffset = 8 * 3600;
  sys_days day = floor<days>(sys_seconds(seconds(now_secs + kOffset)));
  year_month_day ymd(day);
  sys_days start = sys_days(ymd.year() / January / 1);
  return duration_cast<seconds>(start.time_since_epoch()).count() - kOffset;
}

std::optional<std::string> custom_minute_base_resolution(std::string_view resolution) {
  std::string_view digits = resolution;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  if (digits.empty() || digits == "-") return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Rejects overflow and trailing text: "1D" parses as 1 but stops before the D.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n <= 0 || n == 1 || n == 5 || n == 15 || n == 30 || n == 60) return std::nullopt;
  auto plan = cme::plan_ashare_period(std::to_string(n), 0, 1);
  if (!plan) return std::nullopt;
  return plan->base_resolution;
}

bool eligible_for_server_packages(const HistoryQuery& query) {
  auto setting = env::get("ORV_USE_DATA_SERVER_PACKAGES");
  // The comparison is exact, so "OFF" or " off" does not switch packages off, whereas the price
  // mode below is trimmed and lower-cased first.
  if (setting && (*setting == "0" || *setting == "off" || *setting == "false")) return false;
  std::string mode = market::ascii_lower(market::trim_white_space(query.price_mode));
  static constexpr std::string_view kModes[] = {"raw",    "qfq",      "adj",        "none",  "forward",
                                                "adjusted", "unadjusted", "不复权", "前复权"};
  bool known = false;
  for (std::string_view m : kModes) known = known || mode == m;
  if (!known) return false;
  auto is_package_minutes = [](std::string_view r) { return r == "15" || r == "30" || r == "60"; };
  auto base = custom_minute_base_resolution(query.resolution);
  bool minutes = is_package_minutes(query.resolution) || (base && is_package_minutes(*base));
  return minutes && query.to > 0;
}

bool payload_has_first_time(const json& payload) { return first_time(payload).has_value(); }

bool payload_short_of_countback(const HistoryQuery& query, const json& payload) {
  if (query_param(query.raw_query, "orv_request_mode") == "interval_current") return false;
  if (!payload.is_object()) return false;
  auto t = payload.find("t");
  return t != payload.end() && t->is_array() && static_cast<int64_t>(t->size()) < query.countback;
}

bool payload_starts_after_gap(int64_t from, const json& payload, int64_t now_secs) {
  int64_t start = current_year_start_china(now_secs);
  if (!(from > 0 && from < start)) return false;
  auto t0 = first_time(payload);
  return t0 && *t0 > from + 2592000;
}

}  // namespace orv::history
