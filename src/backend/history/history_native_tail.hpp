// The live package tail of the A-share engine: the instrument's server package
// (past bars) joined with the sidecar's native bars of the recent tail, and the
// time range a cached package holds for a request's period.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_query.hpp"
#include "platform/error.hpp"

namespace orv::history {

inline constexpr std::string_view kNativeTailLabel = "server_package_arrow_native_tail";

struct PackageTimeRange {
  int64_t first = 0;
  int64_t last = 0;
};

// The first and last bar time of the request's period in the cached package
// of its symbol; none without a package file or without bars of that period;
// the reader's error text when the package does not read.
Result<std::optional<PackageTimeRange>> server_package_time_range(const std::filesystem::path& app_data_dir,
                                                                  const HistoryQuery& query);

// The package bars up to `to` joined with the native bars (native wins at a
// shared time), cut to the request's window and checked for coverage; the
// no-data answer when the request ends before the package. Failures:
// "native_tail_high_period_not_supported", "server_package_missing", the
// reader's, staleness and coverage texts.
HistoryCandidate server_package_native_tail(const std::filesystem::path& app_data_dir, const HistoryQuery& query,
                                            std::vector<HistoryBar> native, const std::vector<AshareQfqEvent>& events,
                                            int64_t now);

}  // namespace orv::history
