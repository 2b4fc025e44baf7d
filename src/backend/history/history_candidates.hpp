// Native history candidates of the A-share engine and the shadow routes: the
// sidecar's native bar lists read from a source-capabilities answer, the
// candidates built from them (or from the cached server package), checked
// against the request's window and coverage, and the overlay that replaces a
// sidecar candidate's latest trading day by the sidecar's latest-day bars.
// Callers: read rows (capability_native_bars), take listing_time
// (native_history_exhausted_from, else history_listing_start), build one
// candidate, overlay the latest day, then apply_outstanding_share_turnover.
// Every function is a plain function of its inputs; `now_secs` is the wall
// clock in Unix seconds (0 or less: unavailable, which counts as live).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_turnover.hpp"
#include "backend/history/history_window.hpp"
#include "platform/async_runtime.hpp"

namespace orv {
struct AppState;
}

namespace orv::history {

// Labels of the sidecar candidates; a candidate is servable by its prefix.
inline constexpr std::string_view kSidecarNativeLabel = "pytdx_sidecar_native_history";
inline constexpr std::string_view kLatestDayOverlaySuffix = "_pytdx_latest_day_overlay";

// One bar of the sidecar's native lists.
struct NativeBarRow {
  int64_t t = 0;
  std::optional<double> o, h, l, c, v, a;
  bool operator==(const NativeBarRow&) const = default;
};

// The row of one array element: none for a non-object or a `t` that is not a
// signed 64-bit integer; o/h/l/c/v/a are numbers or absent.
std::optional<NativeBarRow> next_native_bar(const nlohmann::json& element);

// The row as a bar (same fields, no turnover).
HistoryBar native_row_bar(const NativeBarRow& row);
// native_row_bar of each row, in order.
std::vector<HistoryBar> native_rows_bars(const std::vector<NativeBarRow>& rows);

// Removes trailing rows with o = h = l = c, v exactly 0 and |a| below 1 (or no a).
void drop_trailing_flat_rows(std::vector<NativeBarRow>& rows);

// The rows of detail.<member> ("latest_day_bars" or "native_history_bars"),
// trailing flat rows dropped; empty when the member is not an array.
std::vector<NativeBarRow> capability_native_bars(const nlohmann::json& reply, std::string_view member);

// The earliest row time when the answer's pytdx object marks the native
// history complete (instrument_type "futures" in any ASCII case, or
// native_history_source_exhausted true) and there is a row; else none.
std::optional<int64_t> native_history_exhausted_from(const nlohmann::json& reply,
                                                     const std::vector<NativeBarRow>& rows);

enum class ShadowSourceMode { primary, server_package, pytdx_sidecar };

// "primary", "server_package" or "pytdx_sidecar".
std::string_view shadow_source_mode_text(ShadowSourceMode mode);

// The mode named by the raw query's inproc_shadow_source (form-decoded,
// trimmed): pytdx/pytdx_sidecar/pytdx-sidecar, server/server_package/
// server-package; anything else (or nothing) is primary.
ShadowSourceMode shadow_source_mode(std::string_view raw_query);

// Days since 1970-01-01 UTC of `t`, rounding down.
int64_t day_number(int64_t t);

// The sidecar's native rows as a candidate for `query`: repaired, live times
// rewritten, sorted, forward-adjusted in adjusted modes, cut to the window and
// checked for coverage. Labels "pytdx_sidecar_native_history" (and
// "..._qfq_shadow" when adjusted); failures "pytdx_sidecar_empty" or the
// coverage texts under the plain label.
HistoryCandidate sidecar_native_history_candidate(const HistoryQuery& query, const std::vector<NativeBarRow>& rows,
                                                  const std::vector<AshareQfqEvent>& events,
                                                  std::optional<int64_t> listing_time, int64_t now_secs);

// The requested high period folded from the sidecar's `base` rows ("1D" daily
// rows of a stock, forward-adjusted in adjusted modes; "1W"/"1M" rows of an
// index, moved to 00:00 UTC of their day), windowed and checked. Labels
// "..._daily_qfq_resampled_shadow", "..._weekly_/_monthly_/_daily_resampled_shadow".
HistoryCandidate sidecar_resampled_candidate(const HistoryQuery& query, std::string_view base,
                                             const std::vector<NativeBarRow>& rows,
                                             const std::vector<AshareQfqEvent>& events,
                                             std::optional<int64_t> listing_time, int64_t now_secs);

// A live minute or "1D" sidecar candidate with its latest trading day replaced
// by `latest_rows` (label + "_pytdx_latest_day_overlay", no next time). Other
// candidates, older latest rows and historical requests come back unchanged.
HistoryCandidate overlay_latest_day_bars(HistoryCandidate candidate, const HistoryQuery& query,
                                         const std::vector<NativeBarRow>& latest_rows,
                                         const std::vector<AshareQfqEvent>& events, int64_t now_secs);

// The unadjusted server-package shadow: "server_package_arrow", served by
// server_package_history from the package at `package_path` (the caller
// resolves it with server_package_cache_path). Fails with
// "qfq_adjustment_not_implemented_for_shadow" in adjusted modes and
// "server_package_missing" when no regular file is there.
HistoryCandidate server_package_shadow_candidate(const std::optional<std::filesystem::path>& package_path,
                                                 const HistoryQuery& query, int64_t now_secs);

// The forward-adjusted server-package shadow: the unadjusted package bars
// adjusted by `events` ("server_package_arrow_qfq_shadow"), or for a high
// period the daily bars adjusted and resampled
// ("server_package_arrow_daily_qfq_resampled_shadow"). Every failure carries
// the "server_package_arrow_qfq_shadow" label.
HistoryCandidate server_package_qfq_shadow_candidate(const std::optional<std::filesystem::path>& package_path,
                                                     const HistoryQuery& query,
                                                     const std::vector<AshareQfqEvent>& events, int64_t now_secs);

// The request's outstanding-share timeline (outstanding_share_timeline of
// history/history_turnover.hpp) with the catalog asked whether the symbol is a
// stock; `now` (default: the system clock) dates the fallback log line. The
// fundamentals file is looked up on the blocking pool.
Task<OutstandingShareTimeline> load_outstanding_share_timeline(
    const AppState& state, std::string_view symbol, const nlohmann::json& reply,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The daily countback with which a high-period shadow reads the package: for
// an "interval_current" request the days that cover c periods (c = the
// allowance, at least 1: W c×5+10, M c×23+23, 3M c×66+23, 12M c×252+23, <N>W,
// <N>M, <N>D alike), else the uncapped base countback of the engine's plan
// (the allowance when no plan exists).
int64_t shadow_daily_countback(const HistoryQuery& query, int64_t now_secs);

}  // namespace orv::history
