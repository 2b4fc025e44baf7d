#include "derive/derivation_window.hpp"

#include <algorithm>
#include <map>

#include "canonical_json.hpp"
#include "derive/bar_columns.hpp"
#include "derive/calendar_grouping.hpp"
#include "derive/derivation_plan_identity.hpp"
#include "derive/derived_edge_admission.hpp"
#include "derive/derived_history_identity.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_window/window_selection.hpp"
#include "history_plan/authority_boundary.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

constexpr std::int64_t kChinaOffset = 28'800;

bool known_terminal_reason(std::string_view r) {
  return r == "open" || r == "source_end_verified" || r == "official_tenth_open_day_expiry" ||
         r == "official_delivery_month_15th_expiry";
}

JsonValue no_data_answer(const DerivedIdentityContext& context, bool exhausted) {
  JsonValue identity = write_derived_identity(context);
  identity.set("window_source_exhausted", exhausted);
  JsonValue answer = JsonValue::object();
  answer.set("s", "no_data");
  answer.set("ov_futures_history", std::move(identity));
  return answer;
}

JsonValue ok_answer(const DerivedIdentityContext& context, const std::vector<DerivedBar>& bars,
                    const std::vector<std::size_t>& indices, bool exhausted) {
  JsonValue identity = write_derived_identity(context);
  identity.set("window_source_exhausted", exhausted);
  JsonValue answer = bar_columns_answer(bars, indices);
  answer.set("ov_futures_history", std::move(identity));
  return answer;
}

}  // namespace

std::optional<Date> canonical_binding_start_date(std::string_view canonical) {
  SessionResult<std::string> key = parse_futures_canonical(canonical);
  if (!key) return std::nullopt;
  return catalog_binding_start_date(*key);
}

Result<std::vector<DerivedBar>> derive_minute_bars_by_day(std::span<const SourceRow> rows, const RuleProfile& profile,
                                                          std::uint16_t n, std::optional<Date> binding_start) {
  std::map<std::int32_t, std::vector<MinuteSample>> days;
  for (const SourceRow& r : rows) {
    days[r.trading_date].push_back({r.t, r.open, r.high, r.low, r.close, static_cast<double>(r.volume),
                                    static_cast<double>(r.open_interest)});
  }
  std::vector<DerivedBar> bars;
  const MinuteBucketer bucketer(profile);
  std::vector<DerivedBucketBar> buckets;
  for (const auto& [date, samples] : days) {
    Result<Date> day = parse_yyyymmdd_date(date);
    if (!day) return std::unexpected(day.error());
    buckets.clear();
    if (Result<void> r = bucketer.append(samples, n, *day, binding_start, buckets); !r) return std::unexpected(r.error());
    for (const DerivedBucketBar& b : buckets) {
      bars.push_back({b.open, b.high, b.low, b.close, b.volume, b.open_interest, b.t, date});
    }
  }
  std::stable_sort(bars.begin(), bars.end(), [](const DerivedBar& a, const DerivedBar& b) { return a.t < b.t; });
  return bars;
}

Result<JsonValue> derive_history_window(const ClientDerivationPlan& plan, DerivationWindowInput in) {
  if (Result<void> admitted = admit_derived_edge(plan, in.canonical, in.resolution); !admitted) {
    return std::unexpected(admitted.error());
  }
  const SourceBoundary& sb = plan.source_boundary;
  const std::string ps = std::to_string(in.instrument_first_trading_date);
  const std::string qs = std::to_string(in.instrument_terminal_trading_date);
  if (sb.start_reason != "source_start" || !sb.start_verified || sb.start_trading_date != ps ||
      sb.start_coverage_sha256 != source_boundary_coverage_sha256("source_start", sb.start_trading_date, plan) ||
      sb.terminal_trading_date != qs ||
      sb.terminal_coverage_sha256 != source_boundary_coverage_sha256(sb.terminal_reason, sb.terminal_trading_date, plan) ||
      !known_terminal_reason(sb.terminal_reason)) {
    return fail("derived_source_boundary_mismatch");
  }
  if (plan.request.from != in.request_from || plan.request.to != in.request_to ||
      plan.request.countback != in.request_countback) {
    return fail("derived_request_binding_mismatch");
  }
  Result<SharedText> rules_text = rules_json_by_sha256(plan.rule_sha256);
  if (!rules_text) return std::unexpected(rules_text.error());
  Result<RuleAsset> rules = parse_rule_asset(**rules_text);
  if (!rules) return fail("derived_rule_json_invalid");
  auto identity = check_plan_rule_identity(plan, *rules);
  if (!identity) return std::unexpected(identity.error());
  const auto& [profile, assignment] = *identity;

  Result<Date> pf = parse_iso_trading_date(profile.effective_from, "derived_rule_range_invalid");
  if (!pf) return std::unexpected(pf.error());
  Result<Date> af = parse_iso_trading_date(assignment.effective_from, "derived_rule_range_invalid");
  if (!af) return std::unexpected(af.error());
  const Date start = std::max(*pf, *af);
  const std::int64_t start_instant = midnight_instant(start, kChinaOffset);
  std::optional<Date> end;
  for (const std::optional<std::string>& t : {profile.effective_through, assignment.effective_through}) {
    if (!t) continue;
    Result<Date> d = parse_rule_range_date(*t);
    if (!d) return std::unexpected(d.error());
    end = end ? std::min(*end, *d) : *d;
  }

  Result<std::string_view> calendar_text = select_embedded_calendar(plan);
  if (!calendar_text) return std::unexpected(calendar_text.error());
  Result<CalendarAsset> calendar = read_calendar_asset(*calendar_text);
  if (!calendar) return fail("derived_calendar_json_invalid");
  Result<Date> qd = parse_yyyymmdd_date(in.instrument_terminal_trading_date);
  if (!qd) return std::unexpected(qd.error());
  Result<std::optional<Date>> tail = check_terminal_no_trade_tail(plan, *calendar, *qd);
  if (!tail) return std::unexpected(tail.error());
  Result<Date> through = parse_iso_trading_date(in.through_trading_date, "derived_base_coverage_invalid");
  if (!through) return std::unexpected(through.error());
  Result<std::optional<Date>> next_open = next_open_day(*calendar, *through);
  if (!next_open) return std::unexpected(next_open.error());

  const DerivedIdentityContext context{in.canonical, in.resolution,  &plan,          in.generation,
                                       in.through_trading_date, *next_open, in.request_from, in.request_to,
                                       in.request_countback};
  const bool minute = plan.kind == "minute";
  if (in.rows.empty()) {
    if (plan.base_data_coverage.selection_empty_reason == "before_source_range") {
      if (plan.base_data_coverage.expected_first_trading_date != 0 ||
          plan.base_data_coverage.expected_last_trading_date != 0) {
        return fail("derived_empty_selection_coverage_mismatch");
      }
      Result<Date> pd = parse_yyyymmdd_date(in.instrument_first_trading_date);
      if (!pd) return std::unexpected(pd.error());
      // "No data before the source" is an answer only when the first trading
      // date is provable under the plan's rules and calendar.
      if (Result<void> proven = check_authority_boundary(in.canonical, in.resolution, format_date_text(*pd),
                                                         plan.rule_sha256, sha256_hex(*calendar_text), minute);
          !proven) {
        return std::unexpected(proven.error());
      }
      JsonValue answer = no_data_answer(context, true);
      answer["ov_futures_history"].set("source_boundary", "before_source_start");
      answer["ov_futures_history"].set("instrument_first_trading_date", in.instrument_first_trading_date);
      return answer;
    }
    if (minute && in.request_from < start_instant) return fail("historical_rule_coverage_missing");
    return no_data_answer(context, false);
  }

  std::vector<SourceRow> kept;
  kept.reserve(in.rows.size());
  bool dropped = false;
  for (const SourceRow& row : in.rows) {
    Result<Date> d = parse_yyyymmdd_date(row.trading_date);
    if (!d) return std::unexpected(d.error());
    if (minute) {
      if (*d < start) {
        dropped = true;
        continue;
      }
      if (end && *d > *end) return fail("historical_rule_coverage_missing");
    }
    kept.push_back(row);
  }
  if (minute && dropped && (kept.empty() || in.request_from < start_instant)) {
    return fail("historical_rule_coverage_missing");
  }
  if (kept.empty()) return no_data_answer(context, false);
  const bool exhausted = kept.front().trading_date == in.instrument_first_trading_date;

  Result<std::vector<DerivedBar>> bars = [&]() -> Result<std::vector<DerivedBar>> {
    if (minute) {
      return derive_minute_bars_by_day(kept, profile, plan.multiplier, canonical_binding_start_date(plan.canonical_id));
    }
    const bool terminal = in.instrument_delisted || tail->has_value() || sb.terminal_reason != "open";
    Result<Date> pd = parse_yyyymmdd_date(in.instrument_first_trading_date);
    if (!pd) return std::unexpected(pd.error());
    const Date last = tail->has_value() ? **tail : *qd;
    return group_daily_by_calendar(kept, plan, *calendar, profile.segments, *pd, terminal, last);
  }();
  if (!bars) return std::unexpected(bars.error());
  std::vector<std::int64_t> times;
  times.reserve(bars->size());
  for (const DerivedBar& b : *bars) times.push_back(b.t);
  auto selection = select_window_indices(times, in.request_from, in.request_to,
                                         static_cast<std::uint64_t>(in.request_countback), exhausted);
  if (!selection) {
    return fail("derived_history_window:" + std::string(window_selection_error_name(selection.error())));
  }
  if (selection->indices.empty()) return no_data_answer(context, exhausted);
  return ok_answer(context, *bars, selection->indices, exhausted);
}

}  // namespace cme
