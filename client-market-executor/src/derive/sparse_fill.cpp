#include "derive/sparse_fill.hpp"

#include <algorithm>

#include "derive/derived_resolution.hpp"

namespace cme {

namespace {

struct SegmentSpan {
  std::int64_t start;    // instant of the segment start
  std::int64_t minutes;  // whole minutes to its end
};

Result<Date> wall_date(std::string_view wall, Date day, Date previous) {
  if (wall == kWallTradingDay) return day;
  if (wall == kWallPreviousTradingDay) return previous;
  return fail("sparse_fill_wall_day_invalid");
}

}  // namespace

Result<std::vector<SessionBarEnd>> sparse_fill_bar_ends(const RuleAsset& rules, const CalendarAsset& calendar,
                                                        const DateSet& closed, const DateSet& suspended,
                                                        std::string_view rule_key, std::optional<Date> first_listing,
                                                        std::int32_t n, Date first, Date last) {
  std::vector<SessionBarEnd> out;
  std::vector<SegmentSpan> spans;
  for (std::int64_t day_n = day_number(first); day_n <= day_number(last); ++day_n) {
    const Date day = date_at(day_n);
    if (!is_open_day(day, closed)) continue;
    const auto selected = select_rule_assignments_for_day(rules.assignments, rule_key, day);
    if (selected.size() != 1) return fail("sparse_fill_rule_assignment_invalid");
    const RuleProfile* profile = nullptr;
    for (const auto& p : rules.profiles) {
      if (p.id == selected.front()->profile) {
        profile = &p;
        break;
      }
    }
    if (!profile) return fail("sparse_fill_rule_profile_invalid");
    auto previous = previous_open_trading_day(calendar, day);
    if (!previous) return std::unexpected(previous.error());
    if (profile->segments.empty()) return fail("sparse_fill_endpoint_invalid");
    const bool listing_day = first_listing && *first_listing == day;
    const bool night_off = night_session_suspended(suspended, *previous);
    spans.clear();
    for (const auto& seg : profile->segments) {
      if (listing_day && seg.wall_day != kWallTradingDay) continue;
      if (night_off && seg.owner == "night") continue;
      auto s = parse_rule_clock(seg.start);
      if (!s) return std::unexpected(s.error());
      auto e = parse_rule_clock(seg.end);
      if (!e) return std::unexpected(e.error());
      auto start_date = wall_date(seg.wall_day, day, *previous);
      if (!start_date) return std::unexpected(start_date.error());
      Date end_date = day;
      const std::string_view end_wall = seg.end_wall_day.empty() ? std::string_view(seg.wall_day) : seg.end_wall_day;
      if (end_wall == kWallDayAfterPrevious) {
        end_date = date_at(day_number(*previous) + 1);
      } else {
        auto d = wall_date(end_wall, day, *previous);
        if (!d) return std::unexpected(d.error());
        end_date = *d;
      }
      if (*s >= 1440 || *e >= 1440) return fail("sparse_fill_endpoint_invalid");
      const std::int64_t start = midnight_instant(*start_date, kChinaOffsetSeconds) + *s * 60;
      const std::int64_t end = midnight_instant(end_date, kChinaOffsetSeconds) + *e * 60;
      const std::int64_t minutes = (end - start) / 60;
      if (minutes < 1) return fail("sparse_fill_segment_invalid");
      spans.push_back(SegmentSpan{start, minutes});
    }
    if (spans.empty()) return fail("sparse_fill_endpoint_invalid");
    std::int64_t total = 0;
    for (const auto& sp : spans) total += sp.minutes;
    std::size_t seg = 0;
    std::int64_t before = 0;  // minutes of the segments before `seg`
    for (std::int64_t k = n;; k += n) {
      const std::int64_t m = std::min(k, total);
      while (seg < spans.size() && m > before + spans[seg].minutes) {
        before += spans[seg].minutes;
        ++seg;
      }
      if (seg == spans.size()) return fail("sparse_fill_endpoint_invalid");
      out.push_back(SessionBarEnd{spans[seg].start + (m - before) * 60, day});
      if (k >= total) break;
    }
  }
  return out;
}

std::vector<SourceRow> fill_rows_at_bar_ends(std::vector<SourceRow> rows, const std::vector<SessionBarEnd>& ends_in) {
  auto by_t = [](const SourceRow& a, const SourceRow& b) { return a.t < b.t; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_t)) std::stable_sort(rows.begin(), rows.end(), by_t);
  // Of rows sharing a time, the one given last survives.
  std::vector<SourceRow> unique;
  unique.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].t == rows[i].t) continue;
    unique.push_back(rows[i]);
  }
  auto end_by_t = [](const SessionBarEnd& a, const SessionBarEnd& b) { return a.t < b.t; };
  std::vector<SessionBarEnd> sorted_ends;
  const std::vector<SessionBarEnd>* ends_ptr = &ends_in;
  if (!std::is_sorted(ends_in.begin(), ends_in.end(), end_by_t)) {
    sorted_ends = ends_in;
    std::stable_sort(sorted_ends.begin(), sorted_ends.end(), end_by_t);
    ends_ptr = &sorted_ends;
  }
  const std::vector<SessionBarEnd>& ends = *ends_ptr;

  std::vector<SourceRow> out;
  out.reserve(unique.size() + ends.size());
  std::size_t r = 0;
  for (const auto& end : ends) {
    while (r < unique.size() && unique[r].t < end.t) out.push_back(unique[r++]);
    if (r < unique.size() && unique[r].t == end.t) continue;
    if (out.empty() || out.back().t == end.t) continue;
    const SourceRow& from = out.back();
    SourceRow p;
    p.t = end.t;
    p.open = p.high = p.low = p.close = from.close;
    p.volume = 0;
    p.open_interest = from.open_interest;
    p.trading_date = date_to_yyyymmdd(end.trading_day);
    out.push_back(p);
  }
  while (r < unique.size()) out.push_back(unique[r++]);
  return out;
}

}  // namespace cme

namespace cme {

Result<std::vector<SourceRow>> sparse_fill_minutes(std::string_view canonical, std::string_view period,
                                                   std::string_view source_contract, std::string_view rules_sha256,
                                                   std::string_view calendar_sha256, std::int32_t first_trading_date,
                                                   std::int32_t last_trading_date, std::vector<SourceRow> rows) {
  if (!period.ends_with('m')) return fail("sparse_fill_period_invalid");
  const auto n = parse_decimal_i64(period.substr(0, period.size() - 1));
  if (!n || *n < 1 || *n > 240) return fail("sparse_fill_period_invalid");
  const bool lc1 = source_contract == kSparseLc1Contract, lc5 = source_contract == kSparseLc5Contract;
  if (!(lc1 || lc5) || (lc5 && *n % 5 != 0)) return fail("sparse_fill_authority_invalid");
  const auto rules_text = rules_json_by_sha256(rules_sha256);
  if (!rules_text) return fail("sparse_fill_authority_invalid");
  const auto calendar_text = calendar_json_by_sha256(calendar_sha256);
  if (!calendar_text) return fail("sparse_fill_authority_invalid");
  if (rows.empty()) return rows;
  const auto first = parse_yyyymmdd_date(first_trading_date);
  if (!first) return std::unexpected(first.error());
  const auto last = parse_yyyymmdd_date(last_trading_date);
  if (!last) return std::unexpected(last.error());
  if (*last < *first) return fail("sparse_fill_coverage_invalid");
  const auto rules = parse_rule_asset(**rules_text);
  if (!rules) return fail("sparse_fill_rule_invalid");
  const auto calendar = read_calendar_asset(*calendar_text);
  if (!calendar) return fail("sparse_fill_calendar_invalid");
  const auto closed = date_set_from_texts(calendar->closed_dates, "sparse_fill_calendar_invalid");
  if (!closed) return std::unexpected(closed.error());
  const auto suspended = date_set_from_texts(suspension_date_texts(*calendar), "sparse_fill_calendar_invalid");
  if (!suspended) return std::unexpected(suspended.error());

  const auto first_colon = canonical.find(':');
  const auto second_colon = first_colon == std::string_view::npos ? first_colon : canonical.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos || canonical.find(':', second_colon + 1) != std::string_view::npos ||
      canonical.substr(0, first_colon) != "future") {
    return fail("sparse_fill_canonical_invalid");
  }
  const std::string rule_key = std::string(canonical.substr(first_colon + 1, second_colon - first_colon - 1)) + ":" +
                               contract_root_letters(canonical.substr(second_colon + 1));
  const auto listing = catalog_binding_start_date(rule_key);

  auto ends = sparse_fill_bar_ends(*rules, *calendar, *closed, *suspended, rule_key, listing,
                                   static_cast<std::int32_t>(*n), *first, *last);
  if (!ends) return std::unexpected(ends.error());
  return fill_rows_at_bar_ends(std::move(rows), *ends);
}

}  // namespace cme
