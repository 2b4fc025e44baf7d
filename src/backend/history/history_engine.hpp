// The native A-share history engine: serves A-share (TDX) bar requests in
// process from the sidecar's source capabilities (native and latest-day bars,
// forward-adjustment events, turnover data) and from the data server's
// per-instrument packages. Every answer is a UDF payload inside a candidate
// whose label names its source. Failures are values: a request the engine
// cannot serve comes back as a rejection object saying why.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_candidate_checks.hpp"
#include "backend/history/history_gateway.hpp"
#include "backend/history/history_payload.hpp"
#include "backend/history/history_query.hpp"
#include "platform/async_runtime.hpp"

namespace orv {

inline constexpr int64_t kFixedYearCutover = 1767196800;  // 2026-01-01 00:00 UTC+8

// A payload the orchestrator serves: the candidate, its payload (all-null
// turnover removed; text and members) and the diagnostics of the attempt that served it.
struct NativeHistoryServed {
  history::HistoryCandidate candidate;
  history::HistoryReplyPayload payload;
  nlohmann::json diagnostics;
  std::shared_ptr<const void> source;  // the sidecar's answer the bars came from
};

// Served, or not served with the rejection object of the last attempt (its
// diagnostics under "source_capabilities"). A past window that the sidecar's
// history does not cover from its start, because that history begins inside
// it or after it, also carries the answer of that exhausted history: the
// window's bars with `nextTime` at the first one, or no data (with `nextTime`
// at the remembered first bar when it lies after the window).
struct NativeHistoryOutcome {
  std::optional<NativeHistoryServed> served;
  nlohmann::json rejection;
  std::optional<history::HistoryReplyPayload> exhausted;
};

// True when the request lies wholly in the past the packages cover: eligible
// for packages, historical, and ending before this year (UTC+8) or at or
// before the remembered history boundary of its series.
bool packages_only(const history::HistoryQuery& query, int64_t now);

// The catalog classifies the symbol as a stock.
bool is_catalog_stock(const AppState& state, std::string_view symbol);

// Serves a historical stock request from its server package; the no-data
// marker when the request ends before the package's first bar; nothing when
// the request is not eligible, anything fails or `abandoned` fires (then the
// attempt stops after its current wait).
Task<std::optional<history::HistoryReplyPayload>> server_package_attempt(
    AppState& state, const history::HistoryQuery& query, const HistoryRouteClock& clock,
    std::shared_ptr<http::AbandonSignal> abandoned = {});

// The engine proper: source capabilities of the sidecar, candidate by
// resolution class, fixed-year minute recovery, overlay and turnover, the
// servability check; retries transient sidecar failures (live requests) and
// the chart's default series during the start-up window. When `abandoned`
// fires it stops at its current wait (the sidecar call then sends its cancel
// notice) and returns an outcome that must not be reported.
Task<NativeHistoryOutcome> native_history_orchestrator(AppState& state, const history::HistoryQuery& query,
                                                       const HistoryRouteClock& clock,
                                                       std::shared_ptr<http::AbandonSignal> abandoned = {});

// The live package tail: a live 15/30/60-minute stock request answered from
// its server package completed with the sidecar's native bars; the no-data
// marker when the package starts after `to`; nothing when it cannot serve or
// `abandoned` fires.
Task<std::optional<history::HistoryReplyPayload>> live_package_tail(AppState& state, const history::HistoryQuery& query,
                                                                    const HistoryRouteClock& clock,
                                                                    std::shared_ptr<http::AbandonSignal> abandoned = {});

// The sidecar's daily countback for a high-period request (weeks, months,
// multi-day bars built from daily bars).
int64_t high_period_daily_countback(const history::HistoryQuery& query, int64_t now);

// Why the fixed-year 60-minute package and the native bars do not join at the
// cutover: "fixed_year_minute_seam_not_covered" (no common last bar before it)
// or "fixed_year_minute_seam_values_mismatch"; none when they join.
std::optional<std::string> fixed_year_seam_failure(const std::vector<history::HistoryBar>& package,
                                                   const std::vector<history::HistoryBar>& native);
// The recovery's error for a failed package fetch ("fixed_year_minute_package_timeout",
// ..._access_unavailable, ..._connection, ..._unavailable).
std::string fixed_year_fetch_error(std::string_view fetch_error);

// Unix seconds of 00:00 UTC of the catalog listing date of the symbol, if any.
std::optional<int64_t> history_listing_start(const AppState& state, std::string_view symbol);

}  // namespace orv
