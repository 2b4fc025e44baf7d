/*
 * Finds how many shares of a symbol were outstanding over time and turns bar volumes into turnover
 * percentages. The share points come from the sidecar's answer where it has usable ones; for a
 * catalog stock without them, a single figure is taken from the fundamentals file in the app data
 * directory. That file is read into one process-wide table, rebuilt when its path or modification
 * time changes and handed out as an immutable map, so readers need no lock while they use it. The
 * timeline's points are then applied to a candidate's bars, and the candidate is rebuilt from the
 * changed bars.
 */
#include "backend/history/history_turnover.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "backend/core/background_logging.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_exchange_key.hpp"
#include "backend/history/history_window.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "platform/async_runtime.hpp"
#include "platform/environment.hpp"
#include "platform/private_names.hpp"
#include "platform/time_format.hpp"

namespace orv::history {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kTurnoverFundamentalsFile = "market-fundamentals.json.gz";

// Share counts are divisors, so zero must be refused as well as NaN; an infinite count would give
// a turnover of 0.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// std::from_chars takes neither leading blanks nor a plus sign, so both are removed first. The
// whole rest must be a number: " +12.5 " gives 12.5, while "12,5" and "12.5x" give none. Negative
// values and "inf" can pass here, so callers check the range.
std::optional<double> decimal_text(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer leads into `reply` and is valid only while that lives unchanged. A missing or
// non-object level gives null, so callers need no checks of their own.
const json* detail_member(const json& reply, const char* name) {
  if (!reply.is_object()) return nullptr;
  auto detail = reply.find("detail");
  if (detail == reply.end() || !detail->is_object()) return nullptr;
  auto it = detail->find(name);
  return it == detail->end() ? nullptr : &*it;
}

// The table is current while both members are equal. A missing file has no time, and two such
// stamps are equal, so the empty table of a missing file is kept too instead of being rebuilt on
// each call.
struct ShareTableFileStamp {
  std::optional<fs::path> path;
  std::optional<fs::file_time_type> mtime;
  bool operator==(const ShareTableFileStamp&) const = default;
};

// The one float-share table of the process.
struct FloatShareTable {
  std::shared_mutex mutex;
  std::optional<ShareTableFileStamp> stamp;  // none: nothing read yet
  // Replaced as a whole and never changed in place: a reader that still holds the old map can
  // finish with it.
  std::shared_ptr<const FloatShareMap> map;
};

FloatShareTable& float_share_table() {
  static FloatShareTable table;
  return table;
}

// A missing path or an unreadable document gives an empty map, not an error, so lookups simply
// find nothing.
FloatShareMap build_float_share_map(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto document = market::read_gz_json_file(*path);
  if (!document) return {};
  return float_share_map_from_document(*document);
}

struct FallbackLogSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> logged;
};

FallbackLogSet& fallback_log_set() {
  static FallbackLogSet set;
  return set;
}

}  // namespace

std::string_view share_timeline_source_text(ShareTimelineSource source) {
  switch (source) {
    case ShareTimelineSource::capabilities:
      return "capabilities";
    case ShareTimelineSource::market_fundamentals_static:
      return "market_fundamentals_static";
    case ShareTimelineSource::none:
      break;
  }
  return "none";
}

std::vector<TurnoverPoint> capability_daily_turnover(const json& reply) {
  const json* rows = detail_member(reply, "daily_turnover_timeline");
  return rows ? turnover_points(*rows) : std::vector<TurnoverPoint>{};
}

// The first name present decides, even if its value is of no use: a `rows` that is not an array
// gives an empty map without a look at `data`, and `float_shares` hides `float_share` in the same
// way. Rows without a key or a usable number are skipped.
FloatShareMap float_share_map_from_document(const json& document) {
  FloatShareMap map;
  if (!document.is_object()) return map;
  auto rows = document.find("rows");
  if (rows == document.end()) rows = document.find("data");
  if (rows == document.end() || !rows->is_array()) return map;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    std::string code;
    for (const char* name : {"symbol", "stock_code", "code"}) {
      if (auto it = row.find(name); it != row.end()) {
        code = json_value_text(*it);
        break;
      }
    }
    std::optional<std::string> hint;
    if (auto it = row.find("exchange"); it != row.end()) hint = exchange_alias(json_value_text(*it));
    auto key = ashare_exchange_code_key(code, hint);
    if (!key) continue;
    auto value_it = row.find("float_shares");
    if (value_it == row.end()) value_it = row.find("float_share");
    if (value_it == row.end()) continue;
    std::optional<double> value;
    if (value_it->is_number()) value = value_it->get<double>();
    else if (value_it->is_string()) value = decimal_text(value_it->get_ref<const std::string&>());
    // For a repeated key the last usable row wins. Rows of 100, 200 and "n/a" leave 200, since the
    // bad one does not erase it.
    if (value && positive_finite(*value)) map[*key] = *value;
  }
  return map;
}

std::optional<fs::path> market_fundamentals_path(const fs::path& app_data_dir) {
  return market::market_data_cache_path(app_data_dir, kTurnoverFundamentalsFile);
}

namespace {
// Grows on each call of current_float_share_map made where a runtime is current, including calls
// then answered from the kept table, because even those take the file's stamp.
std::atomic<std::uint64_t> g_fundamentals_reads_on_io_threads{0};
}  // namespace

std::uint64_t testing::fundamentals_reads_on_io_threads() { return g_fundamentals_reads_on_io_threads.load(); }

std::shared_ptr<const FloatShareMap> current_float_share_map(const fs::path& app_data_dir) {
  // The stamp and a rebuild are file work: they belong on the blocking pool.
  if (AsyncRuntime::current() != nullptr) g_fundamentals_reads_on_io_threads.fetch_add(1);
  // The stamp is taken before the file is read. If the file changes in between, the table is
  // stored under the older stamp, and the next call sees a difference and rebuilds. Taken
  // afterwards, the new stamp could hide old contents.
  ShareTableFileStamp stamp;
  stamp.path = market_fundamentals_path(app_data_dir);
  if (stamp.path) {
    if (auto info = stat_private_name(*stamp.path)) stamp.mtime = info->modified;
  }
  FloatShareTable& table = float_share_table();
  {
    std::shared_lock lock(table.mutex);
    if (table.stamp && *table.stamp == stamp && table.map) return table.map;
  }
  // Built without the lock; two requests missing together may both build,
  // the later store wins.
  auto map = std::make_shared<const FloatShareMap>(build_float_share_map(stamp.path));
  // Stamp and map change under one exclusive lock, so a reader never pairs a new stamp with an old
  // map.
  std::unique_lock lock(table.mutex);
  table.stamp = stamp;
  table.map = map;
  return map;
}

std::optional<double> lookup_float_share(const fs::path& app_data_dir, std::string_view key) {
  // The local pointer keeps this map alive, and the iterator valid, even if another thread
  // replaces the table meanwhile.
  auto map = current_float_share_map(app_data_dir);
  auto it = map->find(std::string(key));
  if (it == map->end() || !positive_finite(it->second)) return std::nullopt;
  return it->second;
}

// True for the first call with a symbol in the life of the process, false afterwards. Test and
// insertion share the lock, so of several simultaneous callers exactly one gets true and writes
// the log line.
bool note_outstanding_share_fallback(std::string_view symbol) {
  FallbackLogSet& set = fallback_log_set();
  std::lock_guard lock(set.mutex);
  return set.logged.emplace(symbol).second;
}

json outstanding_share_fallback_event(std::string_view symbol, std::string_view fundamentals_key, double float_share,
                                      std::chrono::system_clock::time_point now) {
  return {{"event", "history.outstanding_share_fallback"},
          {"float_share", float_share},
          {"fundamentals_key", std::string(fundamentals_key)},
          {"source", "market_fundamentals_static"},
          {"symbol", std::string(symbol)},
          {"ts", rfc3339_utc(now)}};
}

OutstandingShareTimeline outstanding_share_timeline(std::string_view symbol, const json& reply, bool catalog_stock,
                                                    const fs::path& app_data_dir, const fs::path& log_dir,
                                                    std::chrono::system_clock::time_point now) {
  OutstandingShareTimeline timeline;
  // An array that yields no points does not end the search; the fallback below is still tried.
  // Without any points the timeline goes back empty, with the source it started with.
  if (const json* rows = detail_member(reply, "outstanding_share_timeline"); rows && rows->is_array()) {
    timeline.points = outstanding_share_points(*rows);
    if (!timeline.points.empty()) {
      timeline.source = ShareTimelineSource::capabilities;
      return timeline;
    }
  }
  timeline.points.clear();
  if (!catalog_stock) return timeline;  // funds and indices never fall back
  auto key = ashare_exchange_code_key(symbol, std::nullopt);
  if (!key) return timeline;
  auto shares = lookup_float_share(app_data_dir, *key);
  if (!shares) return timeline;
  if (note_outstanding_share_fallback(symbol))
    submit_runtime_log(shared_runtime_log_writer(), log_dir, kHistoryRequestLogFile,
                       outstanding_share_fallback_event(symbol, *key, *shares, now));
  // Day 0 is 1970-01-01, so this one figure applies to each bar from then on, whatever the count
  // really was at the time.
  timeline.points.push_back({0, *shares});
  timeline.source = ShareTimelineSource::market_fundamentals_static;
  return timeline;
}

HistoryCandidate apply_outstanding_share_turnover(HistoryCandidate candidate, const HistoryQuery& query,
                                                  const std::vector<OutstandingSharePoint>& share_points,
                                                  int64_t now_secs) {
  if (candidate.error || candidate.bars.empty() || candidate.label.starts_with("python_baseline_native_history"))
    return candidate;
  std::vector<OutstandingSharePoint> kept;
  for (const auto& p : share_points)
    if (positive_finite(p.outstanding_share)) kept.push_back(p);
  // The order among points of the same day is kept, and the lookup below takes the last one not
  // after the bar's day, so the later entry of a day wins.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.day < b.day; });
  // Tests the list as given, not the filtered one. An empty list erases the turnover of all bars,
  // while a list with no usable point leaves them as they are.
  const bool clear = share_points.empty();
  // One sweep: each bar's turnover, then the bar rounded as the rewritten
  // payload reads it back (only the turnover is new: the other values keep
  // the rounding they have).
  for (auto& bar : candidate.bars) {
    if (clear) {
      bar.turnover.reset();
    } else if (!kept.empty()) {
      // Division truncates toward zero, so times before 1970 need the correction to round down: -1
      // gives 0 - 1 = -1, while 86400 gives 1. The result is a UTC day number.
      int64_t day = bar.t / 86400 - (bar.t % 86400 < 0 ? 1 : 0);
      auto after = std::upper_bound(kept.begin(), kept.end(), day,
                                    [](int64_t d, const OutstandingSharePoint& p) { return d < p.day; });
      if (after != kept.begin()) {  // before the first point a bar keeps its turnover
        const double shares = std::prev(after)->outstanding_share;
        // The result is a percentage: a volume of 5,000,000 over 1,000,000,000 shares gives 0.5. A
        // bar without volume loses any turnover it had.
        bar.turnover = bar.volume ? std::optional<double>(*bar.volume / shares * 100.0) : std::nullopt;
      }
    }
    round_bar(bar, candidate.prices_rounded);
  }
  // Must be worked out before the moves below, which empty the candidate's bars and label.
  const std::optional<int64_t> next_time = candidate_next_time(candidate);
  WindowResult rewrite;
  rewrite.bars = std::move(candidate.bars);
  rewrite.next_time = next_time;
  HistoryCandidate rewritten =
      served_read_back_candidate(std::move(candidate.label), std::move(rewrite), query, now_secs);
  // Neither the error nor the implemented flag is passed to the rebuilding call above, so both are
  // carried over by hand.
  rewritten.error = std::move(candidate.error);
  rewritten.implemented = candidate.implemented;
  return rewritten;
}

}  // namespace orv::history
