/*
 * Answers bar requests from a symbol's cached package file, alone or joined with newer bars passed
 * in by the caller. Both entry points locate the file with server_package_cache_path and decode it
 * with arrow_bundle_reader under the request's period key. The join goes through a map keyed by
 * bar time, so its result is sorted and holds one bar per time. The joined bars then pass
 * staleness check, price adjustment, window cut and coverage check, in that order. A failed step
 * of the join ends in a candidate that carries the label and a reason text.
 */
#include "backend/history/history_native_tail.hpp"

#include <algorithm>
#include <map>

#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_server_package.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"

namespace orv::history {
namespace {

// The error_code overload does not throw, so a path that cannot be examined simply counts as no
// file.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string with_qfq_suffix(const HistoryQuery& query) {
  std::string label(kNativeTailLabel);
  if (is_forward_adjusted_mode(query.price_mode)) label += "_qfq_shadow";
  return label;
}

}  // namespace

Result<std::optional<PackageTimeRange>> server_package_time_range(const std::filesystem::path& app_data_dir,
                                                                  const HistoryQuery& query) {
  auto path = server_package_cache_path(app_data_dir, query.symbol);
  if (!path || !regular_file(*path)) return std::optional<PackageTimeRange>();
  auto read = arrow_bundle_reader(*path, package_period_key(query.resolution));
  if (!read) return std::unexpected(read.error());
  if (!read->first_ts || !read->bars || read->bars->empty()) return std::optional<PackageTimeRange>();
  // The reader returns its bars in time order, so the last element is also the latest bar.
  return std::optional<PackageTimeRange>(PackageTimeRange{*read->first_ts, read->bars->back().t});
}

HistoryCandidate server_package_native_tail(const std::filesystem::path& app_data_dir, const HistoryQuery& query,
                                            std::vector<HistoryBar> native, const std::vector<AshareQfqEvent>& events,
                                            int64_t now) {
  const std::string label = with_qfq_suffix(query);
  if (is_high_period(query.resolution)) return failed_candidate(label, "native_tail_high_period_not_supported");
  auto path = server_package_cache_path(app_data_dir, query.symbol);
  if (!path || !regular_file(*path)) return failed_candidate(label, "server_package_missing");
  auto read = arrow_bundle_reader(*path, package_period_key(query.resolution));
  if (!read) return failed_candidate(label, read.error().message);

  // A `to` below 1 means no upper bound: with 0 all bars pass, with 900 a bar at 901 is left out.
  const auto within = [&](int64_t t) { return query.to < 1 || t <= query.to; };
  std::map<int64_t, HistoryBar> joined;
  if (read->bars)
    for (const HistoryBar& b : *read->bars)
      if (within(b.t)) joined[b.t] = b;
  for (HistoryBar& b : native) {
    b.turnover.reset();
    repair_bar_extremes(b);
  }
  // Runs before the sort and the duplicate removal, so bar times it changes are still put in order
  // and made unique.
  retime_live_minute_bars(native, query, now);
  std::stable_sort(native.begin(), native.end(), [](const HistoryBar& a, const HistoryBar& b) { return a.t < b.t; });
  native.erase(std::unique(native.begin(), native.end(),
                           [](const HistoryBar& a, const HistoryBar& b) { return a.t == b.t; }),
               native.end());
  // Assigning replaces the whole bar: at a shared time no package field survives, its turnover
  // included.
  for (const HistoryBar& b : native)
    if (within(b.t)) joined[b.t] = b;

  // Taken from the whole package, not from the bars cut at `to`, so there is still a time to
  // report when the cut leaves nothing.
  std::optional<int64_t> reference = read->first_ts;
  if (!reference && !joined.empty()) reference = joined.begin()->first;
  std::vector<HistoryBar> bars;
  bars.reserve(joined.size());
  for (auto& [t, b] : joined) bars.push_back(std::move(b));

  // With a package that starts at 1000, no native bars and `to` 900, the join is empty and the
  // reply is built from 1000.
  if (bars.empty() && reference &&
      ((query.to >= 1 && query.to < *reference) || (query.to < 0 && query_has_key(query.raw_query, "to")))) {
    HistoryCandidate out;
    out.label = label;
    nlohmann::json payload = udf_no_data_reply(*reference);
    out.report = write_payload_report(udf_history_payload_reader(payload, query, now));
    return out;
  }
  // Judged on the joined bars, so recent native bars keep an old package usable.
  if (auto stale = check_server_package_staleness(bars, query.to, now)) return failed_candidate(label, *stale);
  if (is_forward_adjusted_mode(query.price_mode)) apply_forward_adjustment(bars, events);
  // Counted before the window cut, because the next step moves the bars away.
  const size_t total = bars.size();
  std::vector<HistoryBar> selected = select_history_window(std::move(bars), query, now);
  WindowResult window = check_window_coverage(std::move(selected), read->first_ts.has_value(), reference.value_or(0),
                                              total, query, label, std::nullopt, now);
  if (!window.served()) return failed_candidate(label, *window.failure);
  return served_window_candidate(label, std::move(window), query, now);
}

}  // namespace orv::history
