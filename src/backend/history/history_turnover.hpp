// Turnover of native A-share bars: each bar's volume as a percentage of the
// instrument's outstanding shares on that day. The shares come from the
// sidecar's source capabilities as a dated timeline; when it gives none, a
// stock falls back to the single float-share figure of the market
// fundamentals file (market-fundamentals.json.gz), whose table is read once
// per path and modification time, and each symbol's fallback is logged once
// per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_payload.hpp"
#include "backend/history/history_query.hpp"

namespace orv::history {

enum class ShareTimelineSource { none, capabilities, market_fundamentals_static };

// "none", "capabilities" or "market_fundamentals_static".
std::string_view share_timeline_source_text(ShareTimelineSource source);

struct OutstandingShareTimeline {
  std::vector<OutstandingSharePoint> points;  // in the order received
  ShareTimelineSource source = ShareTimelineSource::none;
};

// detail.daily_turnover_timeline of a capabilities answer; empty when absent.
std::vector<TurnoverPoint> capability_daily_turnover(const nlohmann::json& reply);

// Exchange ":" code → float shares (positive, finite), keyed by
// ashare_exchange_code_key.
using FloatShareMap = std::unordered_map<std::string, double>;

// The map of a fundamentals document: rows of `rows` (else `data`), code from
// symbol/stock_code/code, exchange hint from `exchange`, value from
// float_shares (else float_share; numbers or decimal texts). Never fails.
FloatShareMap float_share_map_from_document(const nlohmann::json& document);

// The fundamentals file: ORV_MARKET_FUNDAMENTALS_PATH when it names a regular
// file, else <app_data_dir>/runtime/market_data_cache/market-fundamentals.json.gz
// when that is one; none otherwise.
std::optional<std::filesystem::path> market_fundamentals_path(const std::filesystem::path& app_data_dir);

// The process-wide float-share table of the current fundamentals file, rebuilt
// when the file's path or modification time changes. An unreadable file gives
// an empty map (kept until the path or time changes). Never null.
std::shared_ptr<const FloatShareMap> current_float_share_map(const std::filesystem::path& app_data_dir);

namespace testing {
// How many float-share table lookups (file stamp and reads) ran on a worker of
// the service's runtime (its I/O threads) instead of the blocking pool.
std::uint64_t fundamentals_reads_on_io_threads();
}  // namespace testing

// The positive, finite float shares of `key` in the current table, or none.
std::optional<double> lookup_float_share(const std::filesystem::path& app_data_dir, std::string_view key);

// Records that `symbol` used the fundamentals fallback; true only the first
// time for that text in this process.
bool note_outstanding_share_fallback(std::string_view symbol);

// The "history.outstanding_share_fallback" log line (members sorted).
nlohmann::json outstanding_share_fallback_event(std::string_view symbol, std::string_view fundamentals_key,
                                                double float_share, std::chrono::system_clock::time_point now);

// The request's outstanding-share timeline: the answer's
// detail.outstanding_share_timeline when it yields a point, else for a catalog
// stock (`catalog_stock`) the fundamentals figure as the single point (day 0),
// its fallback logged once per symbol to <log_dir>/history_request_events.log
// dated `now`, else nothing. (load_outstanding_share_timeline in
// history/history_candidates.hpp asks the catalog itself.)
OutstandingShareTimeline outstanding_share_timeline(std::string_view symbol, const nlohmann::json& reply,
                                                    bool catalog_stock, const std::filesystem::path& app_data_dir,
                                                    const std::filesystem::path& log_dir,
                                                    std::chrono::system_clock::time_point now);

// The candidate with turnover from `share_points` (volume / shares × 100 from
// the last point on or before each bar's day) and its payload rewritten,
// keeping its next time. Failed, empty and "python_baseline_native_history*"
// candidates come back unchanged.
HistoryCandidate apply_outstanding_share_turnover(HistoryCandidate candidate, const HistoryQuery& query,
                                                  const std::vector<OutstandingSharePoint>& share_points,
                                                  int64_t now_secs);

}  // namespace orv::history
