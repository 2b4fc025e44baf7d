// Route statistics of the loopback service: every answered request is
// counted per route key (method and normalised path) with its errors, slow
// requests and latency, in one process-wide table that the telemetry batch
// route takes and empties from time to time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/guarded_mutex.hpp"
#include "platform/http_router.hpp"

namespace orv {

struct RouteStat {
  std::uint64_t count = 0;   // requests recorded under the key
  std::uint64_t errors = 0;  // of these, answers with status 400 or higher
  std::uint64_t slow = 0;    // of these, requests that took more than 1500 ms
  double total_ms = 0;       // sum of the elapsed milliseconds
  double max_ms = 0;         // largest elapsed milliseconds seen
};

using RouteStatsMap = std::unordered_map<std::string, RouteStat>;

// Distinct route keys the table holds before new ones go to "_overflow".
inline constexpr std::size_t kRouteStatsMaxKeys = 128;
inline constexpr std::string_view kRouteStatsOverflowKey = "_overflow";
inline constexpr double kRouteSlowMs = 1500.0;

// Takes one non-empty path segment; returns ":n" for all digits, ":x" for
// more than 24 bytes or 9 to 24 bytes holding a digit, else the segment.
std::string normalize_route_segment(std::string_view segment);

// Takes the method and the raw path (no query, not decoded); returns
// "<METHOD> /<seg>/<seg>..." over at most the first 6 non-empty segments.
std::string route_stats_key(std::string_view method, std::string_view path);

// Milliseconds from `start` to `end` (0 when the clock went backwards).
double elapsed_ms(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end);

class RouteStatsTable {
 public:
  // Counts one request under `key` (or "_overflow" once 128 other keys are
  // held). Records nothing when the table's lock is unusable.
  void record(const std::string& key, unsigned status, double elapsed_ms);
  // Takes every row, leaving an empty table; empty when the lock is unusable.
  RouteStatsMap take();
  // Adds rows taken earlier back into the table: counts, errors, slow and
  // total added, the larger maximum kept (new keys beyond 128 go to
  // "_overflow"). Does nothing when the table's lock is unusable.
  void merge_back(const RouteStatsMap& rows);
  // A copy of the rows (for tests and diagnostics).
  RouteStatsMap snapshot();

 private:
  GuardedMutex<RouteStatsMap> table_;
};

// The process-wide table, created empty on first use.
RouteStatsTable& route_stats_table();

// The layer: times the inner service up to its answer and records it in
// `table`; the request and the answer pass unchanged.
http::Layer route_stats_layer(RouteStatsTable& table = route_stats_table());

}  // namespace orv
