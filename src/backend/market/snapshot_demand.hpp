// The native side's handle on the sidecar's snapshot worker: the demand gate
// that asks the sidecar to start its worker when something needs the disk
// quote snapshot, and the clock of the market routes.
//
// The gate is process-wide and shared with the boot's "startup" demand
// (claim_snapshot_start in boot_tasks): at most one start request leaves per
// 60 s, whatever the reason. The start request itself is a bare POST of
// /market/snapshot/start with a 3 s limit whose outcome is dropped.
#pragma once

#include <string_view>

#include "backend/core/state.hpp"

namespace orv::market {

// Reasons of the callers.
inline constexpr std::string_view kSnapshotReasonStartup = "startup";
inline constexpr std::string_view kSnapshotReasonQuotes = "quote_snapshot_unavailable";
inline constexpr std::string_view kSnapshotReasonRankings = "market_rankings_visible";
inline constexpr std::string_view kSnapshotReasonPanorama = "market_panorama_visible";
inline constexpr std::string_view kSnapshotReasonBlockMembers = "block_members_visible";
inline constexpr std::string_view kSnapshotReasonBlockRankings = "block_rankings_visible";
inline constexpr std::string_view kSnapshotReasonStarMap = "block_star_map_visible";

// The clock of the market routes: the state's market_task_clock, else the
// process's real clock.
TaskClock& market_task_clock(const AppState& state);

// The demand trigger: when the gate is open (no start yet, or at least 60 s of
// wall time since the last one, a clock set back counting as 0 s), claims it
// with one compare-and-swap and spawns the start task with `reason`; otherwise
// does nothing. Returns at once, reports nothing; of concurrent callers at
// most one spawns per opening. Must run on a runtime worker to spawn.
void request_snapshot_start(const AppStateHandle& state, std::string_view reason);

}  // namespace orv::market
