// GET /app/telemetry/memory: the memory the application uses as a whole, the
// own process and its descendants (web view processes, the sidecar), summed
// and split into categories. A sample is reused for 30 s; only the
// application's own page may ask. Only the process tree counts: helpers that
// work for the application without descending from it are not seen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
class TaskClock;
}

namespace orv::diagnostics {

struct ProcessSample {
  std::string name;
  uint64_t footprint = 0;  // bytes: Pss of /proc/<pid>/smaps_rollup
  bool is_self = false;
};

// "host", "webview", "gpu", "networking", "sidecar" or "other".
std::string_view memory_category(const ProcessSample& sample);

// The footprint and name of one process, or nothing when its usage cannot
// be read.
std::optional<ProcessSample> sample_process(pid_t pid, pid_t self);

// The memory reply of these samples (method "process_tree_footprint").
nlohmann::json memory_reply(const std::vector<ProcessSample>& samples, uint64_t at_ms);

// Samples the tree of `root` (at most 64 processes) and stamps the reply with
// `wall_ms()`, read once after the last process was sampled. Blocks.
nlohmann::json sample_process_tree(pid_t root, const std::function<uint64_t()>& wall_ms);

// The route: refuses what is not the page of the service on `service_port`
// ({"ok":false,"reason":"not_local_page"}), answers the cached sample when younger than 30 s on `clock`, else samples
// on the blocking pool ("sampler_failed" when that fails) and caches it.
Task<nlohmann::json> memory_telemetry_reply(const http::Headers& headers, std::uint16_t service_port,
                                           TaskClock& clock);

// The clock of the telemetry routes' windows and caches: the system's unless
// a test installed one (null restores it).
TaskClock& telemetry_clock();
void set_telemetry_clock(TaskClock* clock);

// Empties the cache (tests).
void reset_memory_sample_cache();

}  // namespace orv::diagnostics
