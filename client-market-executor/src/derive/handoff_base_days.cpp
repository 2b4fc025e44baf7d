#include "derive/handoff_base_days.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "derive/bar_columns.hpp"
#include "derive/calendar_date.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/minute_bucketing.hpp"
#include "futures_window/window_selection.hpp"

// Codes: "authority_rule_calendar_identity_mismatch", "handoff_daily_rows_missing",
// "derived_base_selected_coverage_mismatch", "derived_rule_json_invalid",
// "derived_canonical_invalid", "derived_rule_assignment_missing",
// "derived_rule_profile_unknown", "handoff_daily_row_invalid",
// "derived_base_minute_duplicate", "futures_handoff_base_overlap",
// "authority_daily_history_window:<failure>", and those passed through.

namespace cme {
namespace {

bool daily_resolution(std::string_view r) {
  return r == "1D" || (!r.empty() && (r.back() == 'D' || r.back() == 'W' || r.back() == 'M'));
}

// "1" when the text is an unsigned 16-bit decimal (digits only, one leading
// "+" allowed, any number of leading zeros).
std::optional<std::string> minute_base(std::string_view r) {
  const std::optional<std::uint64_t> value = parse_decimal_u64(r);
  if (!value || *value >= 65536) return std::nullopt;
  return std::string("1");
}

bool row_sound(const SourceRow& r) {
  return std::isfinite(r.open) && std::isfinite(r.high) && std::isfinite(r.low) && std::isfinite(r.close) &&
         r.open > 0 && r.high >= std::max({r.open, r.close, r.low}) && r.low <= std::min({r.open, r.close, r.high}) &&
         r.volume >= 0 && r.open_interest >= 0;
}

JsonValue no_data() {
  JsonValue o = JsonValue::object();
  o.set("s", "no_data");
  return o;
}

}  // namespace

Result<JsonValue> derive_handoff_base_days(DerivationInput in) {
  in.request_countback = 1;
  if (!in.rows.empty() || !in.precompleted_daily_rows.empty()) {
    std::int64_t m = std::numeric_limits<std::int64_t>::max();
    for (const SourceRow& r : in.rows) m = std::min(m, r.t);
    for (const SourceRow& r : in.precompleted_daily_rows) m = std::min(m, r.t);
    if (m >= in.request_to) return no_data();
    in.request_from = m;
  }
  if (daily_resolution(in.resolution)) {
    Result<std::string_view> calendar = calendar_json_by_sha256(in.calendar_sha256);
    if (!calendar) return std::unexpected(calendar.error());
    if (!rules_json_by_sha256(in.rule_sha256)) return fail("authority_rule_calendar_identity_mismatch");
    if (in.rows.empty()) return fail("handoff_daily_rows_missing");
    for (const SourceRow& r : in.rows) {
      if (r.trading_date < 0) return fail("derived_base_selected_coverage_mismatch");
    }
    Result<SharedText> text = rules_json_by_sha256(in.rule_sha256);
    if (!text) return std::unexpected(text.error());
    Result<RuleAsset> rules = parse_rule_asset(**text);
    if (!rules) return fail("derived_rule_json_invalid");
    Result<const RuleProfile*> found = instrument_rule_profile(*rules, in.canonical);
    if (!found) return std::unexpected(found.error());
    const RuleProfile* profile = *found;
    Result<std::vector<ClockSegment>> clocks = build_clock_segments(profile->segments);
    if (!clocks) return std::unexpected(clocks.error());

    std::map<std::int32_t, std::vector<SourceRow>> days;
    for (const SourceRow& r : in.rows) {
      if (!row_sound(r)) return fail("handoff_daily_row_invalid");
      if (Result<std::int32_t> minute = effective_minute(r.t, *clocks); !minute) return std::unexpected(minute.error());
      days[r.trading_date].push_back(r);
    }
    std::vector<SourceRow> daily;
    for (auto& [date, rows] : days) {
      std::stable_sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.t < b.t; });
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i - 1].t == rows[i].t) return fail("derived_base_minute_duplicate");
      }
      std::vector<const SourceRow*> traded;
      for (const SourceRow& r : rows) {
        if (r.volume > 0) traded.push_back(&r);
      }
      if (traded.empty()) {
        for (const SourceRow& r : rows) traded.push_back(&r);
      }
      SourceRow d;
      d.t = rows.back().t;
      d.open = traded.front()->open;
      d.close = traded.back()->close;
      d.high = traded.front()->high;
      d.low = traded.front()->low;
      for (const SourceRow* r : traded) {
        d.high = std::max(d.high, r->high);
        d.low = std::min(d.low, r->low);
      }
      // Each volume is at most INT64_MAX; a day's sum that is not refuses the day.
      d.volume = 0;
      for (const SourceRow& r : rows) {
        if (__builtin_add_overflow(d.volume, r.volume, &d.volume)) return fail("handoff_daily_row_invalid");
      }
      d.open_interest = rows.back().open_interest;
      d.trading_date = date;
      daily.push_back(d);
    }
    daily.insert(daily.end(), in.precompleted_daily_rows.begin(), in.precompleted_daily_rows.end());
    std::stable_sort(daily.begin(), daily.end(), [](const SourceRow& a, const SourceRow& b) { return a.t < b.t; });
    for (std::size_t i = 1; i < daily.size(); ++i) {
      if (daily[i - 1].t == daily[i].t) return fail("futures_handoff_base_overlap");
    }
    in.rows = std::move(daily);
    in.precompleted_daily_rows.clear();
    // A built daily row carries the t of its day's last row, so the earliest
    // handoff row may lie before every daily row; the derived plan refuses a
    // request that starts before its base, so the request starts at the first
    // daily row instead.
    if (in.resolution != "1D") in.request_from = in.rows.front().t;
    if (in.resolution == "1D") {
      const bool exhausted = in.rows.front().trading_date == in.instrument_first_trading_date;
      std::vector<std::int64_t> times;
      times.reserve(in.rows.size());
      for (const SourceRow& r : in.rows) times.push_back(r.t);
      auto selection = select_window_indices(times, in.request_from, in.request_to, 1, exhausted);
      if (!selection) {
        return fail("authority_daily_history_window:" + std::string(window_selection_error_name(selection.error())));
      }
      if (selection->indices.empty()) return no_data();
      return bar_columns_answer(in.rows, selection->indices);
    }
  }
  std::optional<std::string> base = minute_base(in.resolution);
  return derive_history_checked(std::move(in), std::move(base));
}

}  // namespace cme
