/*
 * Builds history candidates from the sidecar's bar rows or from the cached server package. The
 * sidecar path turns rows into bars, puts them in time order, adjusts or resamples them where
 * needed, cuts them to the window and checks coverage; the package path starts from bars already
 * read for a window. A builder ends in a failed candidate with its reason or in a served one whose
 * label tells how it was made. The overlay runs afterwards on a finished sidecar candidate, which
 * it recognises by that label.
 */
#include "backend/history/history_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ashare_period/ashare_period.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_engine.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

// Covers only the one-byte blanks: the space and the range from tab to carriage return. Blanks of
// several bytes are matched in trim_unicode.
bool is_unicode_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII white space and the common Unicode blanks (NBSP, U+2000..U+200A,
// U+2028/2029, U+202F, U+205F, U+3000, U+0085, U+1680).
std::string_view trim_unicode(std::string_view s) {
  // Gives the byte length of the one blank that starts the text, or 0 when there is none. The size
  // tests come before the bytes are read, so a sequence cut short is not a blank.
  auto blank_prefix = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    if (is_unicode_space(b(0))) return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0xA0 || b(1) == 0x85)) return 2;
    if (t.size() >= 3) {
      if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
      // These are UTF-8 bytes: E2 80 80 to E2 80 8A are U+2000 to U+200A, and E2 80 A8 is U+2028.
      if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
      if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
      if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    }
    return 0;
  };
  // Looks for a tail of 1, 2 or 3 bytes that is exactly one blank. For a text ending in C2 A0, the
  // tail A0 alone gives 0, then C2 A0 gives 2 and matches. Comparing with n keeps a tail that
  // merely begins with a blank from being cut.
  auto blank_suffix = [&](std::string_view t) -> size_t {
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}})
      if (t.size() >= n && blank_prefix(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (size_t n = blank_prefix(s)) s.remove_prefix(n);
  while (size_t n = blank_suffix(s)) s.remove_suffix(n);
  return s;
}

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The bar's fields from the row's; the turnover stays as it is.
void fill_native_row_bar(const NativeBarRow& r, HistoryBar& b) {
  b.t = r.t;
  b.open = r.o;
  b.high = r.h;
  b.low = r.l;
  b.close = r.c;
  b.volume = r.v;
  b.amount = r.a;
}

// The error_code overload makes a file system error read as false instead of throwing; an absent
// path is false too.
bool is_regular_file(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

// True for an empty text, which overlay_latest_day_bars relies on to treat an empty resolution as
// minutes.
bool all_decimal(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

HistoryBar native_row_bar(const NativeBarRow& row) {
  HistoryBar bar;
  fill_native_row_bar(row, bar);
  return bar;
}

std::vector<HistoryBar> native_rows_bars(const std::vector<NativeBarRow>& rows) {
  // Filled in place: a bar built aside and copied in stalls the loop.
  std::vector<HistoryBar> bars(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) fill_native_row_bar(rows[i], bars[i]);
  return bars;
}

std::optional<int64_t> native_history_exhausted_from(const json& reply, const std::vector<NativeBarRow>& rows) {
  if (rows.empty() || !reply.is_object()) return std::nullopt;
  auto pytdx = reply.find("pytdx");
  if (pytdx == reply.end() || !pytdx->is_object()) return std::nullopt;
  // Either mark is enough by itself: futures count as complete even when the exhausted flag is
  // absent or false.
  bool complete = false;
  if (auto type = pytdx->find("instrument_type"); type != pytdx->end() && type->is_string())
    complete = iequals_ascii(type->get_ref<const std::string&>(), "futures");
  // The flag must be a real boolean; a string "true" or a number 1 does not count.
  if (auto exhausted = pytdx->find("native_history_source_exhausted");
      exhausted != pytdx->end() && exhausted->is_boolean() && exhausted->get<bool>())
    complete = true;
  if (!complete) return std::nullopt;
  // The minimum is searched for because the rows are not assumed to be in time order.
  int64_t first = rows.front().t;
  for (const auto& r : rows) first = std::min(first, r.t);
  return first;
}

std::string_view shadow_source_mode_text(ShadowSourceMode mode) {
  switch (mode) {
    case ShadowSourceMode::server_package:
      return "server_package";
    case ShadowSourceMode::pytdx_sidecar:
      return "pytdx_sidecar";
    case ShadowSourceMode::primary:
      break;
  }
  return "primary";
}

ShadowSourceMode shadow_source_mode(std::string_view raw_query) {
  auto value = query_param(raw_query, "inproc_shadow_source");
  if (!value) return ShadowSourceMode::primary;
  // The view points into `value`, which has to outlive the comparisons. They are case-sensitive,
  // so "PYTDX" falls back to primary.
  std::string_view v = trim_unicode(*value);
  if (v == "pytdx" || v == "pytdx_sidecar" || v == "pytdx-sidecar") return ShadowSourceMode::pytdx_sidecar;
  if (v == "server" || v == "server_package" || v == "server-package") return ShadowSourceMode::server_package;
  return ShadowSourceMode::primary;
}

// Integer division rounds toward zero, so a negative time that is not a whole day needs one less:
// -1 gives 0 - 1 = -1, while -86400 has no remainder and stays at -1.
int64_t day_number(int64_t t) { return t / 86400 - (t % 86400 < 0 ? 1 : 0); }

HistoryCandidate sidecar_native_history_candidate(const HistoryQuery& query, const std::vector<NativeBarRow>& rows,
                                                  const std::vector<AshareQfqEvent>& events,
                                                  std::optional<int64_t> listing_time, int64_t now_secs) {
  const std::string label(kSidecarNativeLabel);
  // Returning here also guarantees that there is a first bar for bars.front() below.
  if (rows.empty()) return failed_candidate(label, "pytdx_sidecar_empty");
  const bool forward = is_forward_adjusted_mode(query.price_mode);
  // One sweep over the bars (at 100,000 of them each sweep leaves the cache):
  // each is filled, repaired and, unless adjustment follows, rounded as its
  // payload reads it back, which depends on no other bar nor on the window;
  // whether the times already rise strictly is seen on the way.
  std::vector<HistoryBar> bars(rows.size());
  bool rising = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    HistoryBar& bar = bars[i];
    fill_native_row_bar(rows[i], bar);
    repair_bar_extremes(bar);
    // Adjusted bars are left unrounded, because the adjustment still has to work on their full
    // values.
    if (!forward) round_bar(bar, false);
    // An equal time also clears the flag, so repeated rows reach sort_dedup_bars just as unordered
    // ones do.
    rising = rising && (i == 0 || rows[i].t > rows[i - 1].t);
  }
  // The retiming stands first so that it runs whether or not the rows rise. If it reports a
  // change, the order seen in the sweep no longer holds and the bars are sorted again.
  if (retime_live_minute_bars(bars, query, now_secs) || !rising) sort_dedup_bars(bars);
  // The first time and the count describe the whole history. They are taken before the bars are
  // moved into the window selection, because the coverage check needs them beside the cut window.
  const int64_t first_time = bars.front().t;
  const size_t total = bars.size();
  if (forward) apply_forward_adjustment(bars, events);
  // select_sorted_history_window takes bars already in order, which the conditional sort above
  // ensures.
  WindowResult result = check_window_coverage(select_sorted_history_window(std::move(bars), query, now_secs), true,
                                              first_time, total, query, label, listing_time, now_secs);
  if (!result.served()) return failed_candidate(label, *result.failure);
  if (forward) return served_window_candidate(label + "_qfq_shadow", std::move(result), query, now_secs);
  // These bars were rounded in the sweep, which the adjusted ones above were not; the two return
  // paths must stay matched to the rounding condition there.
  return served_read_back_candidate(label, std::move(result), query, now_secs);
}

HistoryCandidate sidecar_resampled_candidate(const HistoryQuery& query, std::string_view base,
                                             const std::vector<NativeBarRow>& rows,
                                             const std::vector<AshareQfqEvent>& events,
                                             std::optional<int64_t> listing_time, int64_t now_secs) {
  const std::string label(kSidecarNativeLabel);
  if (rows.empty()) return failed_candidate(label, "pytdx_sidecar_empty");
  std::vector<HistoryBar> bars = native_rows_bars(rows);
  const bool calendar_base = base == "1W" || base == "1M";
  // Moving to the start of the day can give two rows the same time, so this precedes the sort that
  // removes repeats. For example, 1700000060 is in day 19675 and becomes 1699920000.
  if (calendar_base)
    for (auto& bar : bars) bar.t = day_number(bar.t) * 86400;
  sort_dedup_bars(bars);
  const bool forward = is_forward_adjusted_mode(query.price_mode);
  // Only daily rows are adjusted; for the other bases the events are ignored even in an adjusted
  // mode. The adjustment comes before the fold, while each bar still stands for a single day.
  if (base == "1D" && forward) apply_forward_adjustment(bars, events);
  ResampleResult resampled = resample_high_period(bars, query.resolution, base);
  if (resampled.failure) return failed_candidate(label, *resampled.failure);
  // Resampling may succeed and yield no bars, so the first time is passed on with a flag telling
  // whether it means anything.
  const bool first_known = !resampled.bars.empty();
  const int64_t first_time = first_known ? resampled.bars.front().t : 0;
  const size_t total = resampled.bars.size();
  WindowResult result = check_window_coverage(select_history_window(std::move(resampled.bars), query, now_secs),
                                              first_known, first_time, total, query, label, listing_time, now_secs);
  if (!result.served()) return failed_candidate(label, *result.failure);
  std::string served_label = label;
  // The label names the base actually used, and the adjusted form is kept for the one case in
  // which the events were applied above.
  if (base == "1D" && forward) served_label += "_daily_qfq_resampled_shadow";
  else if (base == "1W") served_label += "_weekly_resampled_shadow";
  else if (base == "1M") served_label += "_monthly_resampled_shadow";
  else served_label += "_daily_resampled_shadow";
  return served_window_candidate(std::move(served_label), std::move(result), query, now_secs);
}

HistoryCandidate overlay_latest_day_bars(HistoryCandidate candidate, const HistoryQuery& query,
                                         const std::vector<NativeBarRow>& latest_rows,
                                         const std::vector<AshareQfqEvent>& events, int64_t now_secs) {
  const std::string& res = query.resolution;
  // A request counts as live when it has no end, when there is no clock, or when its end is at
  // most 28800 seconds before now.
  const bool live = query.to < 1 || now_secs <= 0 || query.to >= now_secs - 28800;
  const bool minute_or_day = all_decimal(res) || res == "1D";  // "" counts as minutes
  if (!candidate.label.starts_with(kSidecarNativeLabel) || candidate.error || candidate.bars.empty() ||
      latest_rows.empty() || !live || !minute_or_day)
    return candidate;
  // Both the newest time and the newest day are found by a sweep, since neither list is assumed to
  // be sorted here.
  int64_t newest_latest = latest_rows.front().t;
  int64_t latest_day = day_number(newest_latest);
  for (const auto& r : latest_rows) {
    newest_latest = std::max(newest_latest, r.t);
    latest_day = std::max(latest_day, day_number(r.t));
  }
  int64_t newest_candidate = candidate.bars.front().t;
  for (const auto& b : candidate.bars) newest_candidate = std::max(newest_candidate, b.t);
  // Older latest rows would take away newer candidate bars. Equal newest times still go on, so the
  // last bar can be refreshed.
  if (newest_latest < newest_candidate) return candidate;

  std::vector<HistoryBar> latest = native_rows_bars(latest_rows);
  // The latest rows come in raw, so they get the repair, retiming and adjustment that the
  // candidate's own bars have been through; otherwise the merged list would mix two price scales
  // in an adjusted mode.
  for (auto& bar : latest) repair_bar_extremes(bar);
  retime_live_minute_bars(latest, query, now_secs);
  if (is_forward_adjusted_mode(query.price_mode)) apply_forward_adjustment(latest, events);

  std::vector<HistoryBar> merged;
  merged.reserve(candidate.bars.size() + latest.size());
  // The cut is by day, not by time: candidate bars on the latest day go even where the latest rows
  // have no bar for that minute. Example: with latest_day 19675, a bar at 1699919999 stays and one
  // at 1699920000 is dropped.
  for (auto& bar : candidate.bars)
    if (day_number(bar.t) < latest_day) merged.push_back(std::move(bar));
  for (auto& bar : latest) merged.push_back(std::move(bar));
  sort_dedup_bars(merged);
  WindowResult result;
  // The merge can hold more bars than were asked for, so the window and the countback are applied
  // again. The fresh result carries no next time over from the candidate.
  result.bars = trim_to_countback(select_history_window(std::move(merged), query, now_secs), query, now_secs);
  return served_window_candidate(candidate.label + std::string(kLatestDayOverlaySuffix), std::move(result), query, now_secs);
}

HistoryCandidate server_package_shadow_candidate(const std::optional<std::filesystem::path>& package_path,
                                                 const HistoryQuery& query, int64_t now_secs) {
  const std::string label = "server_package_arrow";
  if (is_forward_adjusted_mode(query.price_mode))
    return failed_candidate(label, "qfq_adjustment_not_implemented_for_shadow");
  if (!is_regular_file(package_path)) return failed_candidate(label, "server_package_missing");
  WindowResult result = server_package_history(*package_path, query, now_secs);
  if (!result.served()) return failed_candidate(label, *result.failure);
  return served_window_candidate(label, std::move(result), query, now_secs);
}

HistoryCandidate server_package_qfq_shadow_candidate(const std::optional<std::filesystem::path>& package_path,
                                                     const HistoryQuery& query,
                                                     const std::vector<AshareQfqEvent>& events, int64_t now_secs) {
  const std::string label = "server_package_arrow_qfq_shadow";
  if (!is_regular_file(package_path)) return failed_candidate(label, "server_package_missing");
  // The package is read in unadjusted mode and the events are applied here; the original query is
  // kept for the served candidate, which must answer the mode that was asked for.
  HistoryQuery unadjusted = query;
  unadjusted.price_mode = "unadjusted";
  if (!is_high_period(query.resolution)) {
    WindowResult result = server_package_history(*package_path, unadjusted, now_secs);
    if (!result.served()) return failed_candidate(label, *result.failure);
    apply_forward_adjustment(result.bars, events);
    return served_window_candidate(label, std::move(result), query, now_secs);
  }
  HistoryQuery daily = unadjusted;
  daily.resolution = "1D";
  // Computed from the original query, not from `daily`, because the number of days depends on the
  // high period requested.
  daily.countback = shadow_daily_countback(query, now_secs);
  WindowResult read = server_package_history(*package_path, daily, now_secs);
  if (!read.served()) return failed_candidate(label, *read.failure);
  // The days are adjusted before they are folded, since a folded bar no longer holds the separate
  // days on which events fall.
  apply_forward_adjustment(read.bars, events);
  ResampleResult resampled = resample_high_period(read.bars, query.resolution, "1D");
  if (resampled.failure) return failed_candidate(label, *resampled.failure);
  WindowResult served;
  served.bars = select_history_window(std::move(resampled.bars), query, now_secs);
  // The next time comes from the daily read, as resampling yields none of its own.
  served.next_time = read.next_time;
  return served_window_candidate("server_package_arrow_daily_qfq_resampled_shadow", std::move(served), query, now_secs);
}

OutstandingShareTimeline load_outstanding_share_timeline(const AppState& state, std::string_view symbol,
                                                         const json& reply,
                                                         std::optional<std::chrono::system_clock::time_point> now) {
  // The catalog is asked only when the answer holds no usable timeline.
  if (reply.is_object()) {
    // Each level is checked for its type, so an answer of another shape falls through to the
    // lookup below.
    auto detail = reply.find("detail");
    if (detail != reply.end() && detail->is_object()) {
      auto rows = detail->find("outstanding_share_timeline");
      if (rows != detail->end() && rows->is_array()) {
        auto points = outstanding_share_points(*rows);
        // An array that yields no points does not end the search; the fallback is used then as
        // well.
        if (!points.empty()) return {std::move(points), ShareTimelineSource::capabilities};
      }
    }
  }
  return outstanding_share_timeline(symbol, reply, orv::is_catalog_stock(state, symbol), state.runtime.app_data_dir,
                                    state.runtime.log_dir, now.value_or(std::chrono::system_clock::now()));
}

int64_t shadow_daily_countback(const HistoryQuery& query, int64_t now_secs) {
  const int64_t allowance = effective_countback(query, now_secs);
  // At least one period is counted, so a zero allowance still asks for the days of one: by the
  // weekly rule 1 × 5 + 10 = 15.
  const int64_t c = std::max<int64_t>(allowance, 1);
  const std::string& r = query.resolution;
  if (std::optional<int64_t> days = interval_current_daily_countback(query, c)) return *days;
  // The plan's base countback, which the engine caps at 9,600 daily bars.
  auto plan = cme::plan_ashare_period(r, query.from, c);
  // Without a plan the allowance is returned as it is, without the lower limit of 1 used above.
  return plan ? plan->base_countback : allowance;
}

}  // namespace orv::history
