#include "derive/calendar_grouping.hpp"

#include <algorithm>
#include <map>

#include "derive/derived_resolution.hpp"
#include "trading_date.hpp"

// Codes: "derived_calendar_identity_mismatch", "derived_calendar_range_invalid",
// "derived_base_coverage_invalid", "derived_no_trade_coverage_mismatch",
// "derived_calendar_range_missing", "derived_base_daily_duplicate",
// "derived_daily_group_empty", "derived_incomplete_daily_group",
// "derived_daily_group_open_day_missing", and those of the date, period,
// close-time and aggregation helpers.

namespace cme {
namespace {

Date next_day(Date d) { return date_at(day_number(d) + 1); }

}  // namespace

Result<std::vector<DerivedBar>> group_daily_by_calendar(std::span<const SourceRow> rows,
                                                        const ClientDerivationPlan& plan,
                                                        const CalendarAsset& calendar,
                                                        std::span<const RuleSegment> segments, Date first_trading_day,
                                                        bool terminal, Date last) {
  if (calendar.version != plan.calendar_version || calendar.valid_from != plan.calendar_valid_from ||
      calendar.valid_through != plan.calendar_valid_through) {
    return fail("derived_calendar_identity_mismatch");
  }
  Result<Date> vf = parse_iso_trading_date(calendar.valid_from, "derived_calendar_range_invalid");
  if (!vf) return std::unexpected(vf.error());
  if (Result<Date> vt = parse_iso_trading_date(calendar.valid_through, "derived_calendar_range_invalid"); !vt) {
    return std::unexpected(vt.error());
  }
  Result<DateSet> closed = date_set_from_texts(calendar.closed_dates, "derived_calendar_closed_date_invalid");
  if (!closed) return std::unexpected(closed.error());
  Result<Date> through = parse_iso_trading_date(plan.base_data_coverage.through_trading_date,
                                                "derived_base_coverage_invalid");
  if (!through) return std::unexpected(through.error());
  Result<DateSet> row_days = row_trading_date_set(rows);
  if (!row_days) return std::unexpected(row_days.error());

  DateSet no_trade;
  {
    const BaseDataCoverage& c = plan.base_data_coverage;
    Result<Date> expected_first = parse_yyyymmdd_date(c.expected_first_trading_date);
    std::optional<Date> previous;
    for (std::int32_t value : c.verified_no_trade_dates) {
      Result<Date> d = parse_yyyymmdd_date(value);
      if (!d) return std::unexpected(d.error());
      if (!expected_first) return std::unexpected(expected_first.error());
      if ((previous && *d <= *previous) || *d < *expected_first || *d > *through || !is_open_day(*d, *closed) ||
          row_days->contains(*d)) {
        return fail("derived_no_trade_coverage_mismatch");
      }
      previous = *d;
      no_trade.insert(*d);
    }
  }

  std::map<Date, std::vector<SourceRow>> groups;
  for (const SourceRow& row : rows) {
    Result<Date> j = parse_yyyymmdd_date(row.trading_date);
    if (!j) return std::unexpected(j.error());
    if (*j < *vf || *j > *through) return fail("derived_calendar_range_missing");
    Result<std::pair<Date, Date>> period = derived_period_bounds(plan.kind, plan.multiplier, *j);
    if (!period) return std::unexpected(period.error());
    groups[period->first].push_back(row);
  }

  const Date limit = terminal ? last : *through;
  std::vector<DerivedBar> bars;
  for (auto& [start, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const SourceRow& a, const SourceRow& b) { return a.trading_date < b.trading_date; });
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (group[i - 1].trading_date == group[i].trading_date) return fail("derived_base_daily_duplicate");
    }
    if (group.empty()) return fail("derived_daily_group_empty");
    Result<Date> p = parse_yyyymmdd_date(group.front().trading_date);
    if (!p) return std::unexpected(p.error());
    Result<std::pair<Date, Date>> bounds = derived_period_bounds(plan.kind, plan.multiplier, *p);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [first, end] = *bounds;
    Date from = std::max(first, *vf);
    if (*p == first_trading_day) from = std::max(from, first_trading_day);
    const Date to = std::min({end, limit, *through});
    const SourceRow& last_row = group.back();
    std::optional<Date> z;
    bool skip = false;
    for (Date x = from; x <= to; x = next_day(x)) {
      if (!is_open_day(x, *closed)) continue;
      if (row_days->contains(x) || no_trade.contains(x)) {
        z = x;
      } else if (last_row.t < plan.request.from) {
        skip = true;
        break;
      } else {
        return fail("derived_incomplete_daily_group");
      }
    }
    if (skip) continue;
    // How the period closes: by the rules' daily close, by its last row (the
    // running period), or not yet (an open day follows within the period).
    bool by_last_row = false;
    const Date w = to;
    auto open_day_follows = [&] {
      for (Date x = next_day(w); x <= end; x = next_day(x))
        if (is_open_day(x, *closed)) return true;
      return false;
    };
    if (terminal) {
      if (!(w >= end || w == last) && open_day_follows()) continue;
    } else if (w >= end || w == *through) {
      by_last_row = w < end || w == *through;
    } else if (open_day_follows()) {
      continue;
    }
    if (!z) return fail("derived_daily_group_open_day_missing");
    std::int64_t t = last_row.t;
    std::int32_t trading_date = last_row.trading_date;
    if (!by_last_row) {
      Result<std::int64_t> close = daily_close_timestamp(segments, *z);
      if (!close) return std::unexpected(close.error());
      t = *close;
      trading_date = date_to_yyyymmdd(*z);
    }
    Result<DerivedBar> bar = aggregate_bucket_bar(group, t, trading_date);
    if (!bar) return std::unexpected(bar.error());
    bars.push_back(*bar);
  }
  std::stable_sort(bars.begin(), bars.end(), [](const DerivedBar& a, const DerivedBar& b) { return a.t < b.t; });
  return bars;
}

}  // namespace cme
