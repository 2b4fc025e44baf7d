/*
 * Measures the memory of a process tree on Linux and answers the telemetry route with it. A
 * request is first checked for its origin, then served from a cache shared by the whole process,
 * and only then sampled on the blocking pool, where the tree's processes are read one by one from
 * /proc and summed into a JSON reply. The cache has its own mutex, and the replaceable clock sits
 * in an atomic pointer.
 */
#include "backend/diagnostics/memory_telemetry.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/core/local_page.hpp"
#include "backend/diagnostics/diagnostics_package.hpp"
#include "platform/task_clock.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

constexpr uint64_t kMiB = 1'048'576;

// The last reply with the time it was stored; empty until the first sample and after a reset. Hold
// `mutex` for any access to `entry`.
struct MemoryCache {
  std::mutex mutex;
  std::optional<std::pair<TaskClock::time_point, Json>> entry;
};
MemoryCache& memory_cache() {
  static MemoryCache cache;
  return cache;
}

bool memory_contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// The first match wins, and the own process is "host" whatever its name. Names are lowered for
// ASCII letters only, so the locale has no influence.
std::string_view memory_category(const ProcessSample& s) {
  if (s.is_self) return "host";
  std::string n = s.name;
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (memory_contains(n, "webcontent") || memory_contains(n, "msedgewebview2") ||
      memory_contains(n, "webkitwebprocess"))
    return "webview";
  if (memory_contains(n, "webkit.gpu") || memory_contains(n, "webkitgpuprocess")) return "gpu";
  if (memory_contains(n, "webkit.networking") || memory_contains(n, "webkitnetworkprocess")) return "networking";
  if (memory_contains(n, "python")) return "sidecar";
  return "other";
}

std::optional<ProcessSample> sample_process(pid_t pid, pid_t self) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  std::optional<uint64_t> pss;
  for (std::string line; std::getline(in, line);) {
    // The colon keeps out longer names such as "Pss_Anon:". Pss divides shared pages among their
    // users, so summing processes does not count them twice. The value is in kB.
    if (!line.starts_with("Pss:")) continue;
    std::istringstream fields(line.substr(4));
    uint64_t kb = 0;
    if (fields >> kb) pss = kb * 1024;
    break;
  }
  if (!pss) return std::nullopt;
  ProcessSample s;
  s.footprint = *pss;
  s.name = process_name(pid);
  if (s.name.size() > 255) s.name.resize(255);
  s.is_self = pid == self;
  return s;
}

// With no samples, `ok` is false and the totals are 0.
Json memory_reply(const std::vector<ProcessSample>& samples, uint64_t at_ms) {
  Json parts = Json::object();
  uint64_t total = 0, largest_webview = 0;
  for (const auto& s : samples) {
    const std::string category(memory_category(s));
    const uint64_t before = parts.contains(category) ? parts[category].get<uint64_t>() : 0;
    // Rounds down per process, while the total is rounded once: two web views of 1.5 MiB give a
    // part of 2 but a total of 3.
    parts[category] = before + s.footprint / kMiB;
    if (category == "webview" && s.footprint > largest_webview) largest_webview = s.footprint;
    total += s.footprint;
  }
  Json out = Json::object();
  out["ok"] = !samples.empty();
  out["method"] = "process_tree_footprint";
  out["total_mb"] = total / kMiB;
  out["largest_webview_mb"] = largest_webview / kMiB;
  out["parts_mb"] = std::move(parts);
  out["process_count"] = samples.size();
  out["at"] = at_ms;
  return out;
}

uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

Json sample_process_tree(pid_t root, const std::function<uint64_t()>& wall_ms) {
  std::vector<ProcessSample> samples;
  // Processes that cannot be read, for instance because they have just ended, are left out.
  for (pid_t pid : process_tree_pids(root, kProcessTreeLimit))
    if (auto s = sample_process(pid, root)) samples.push_back(std::move(*s));
  // The reply's time is when it is built, after every process was read.
  return memory_reply(samples, wall_ms());
}

Task<Json> memory_telemetry_reply(const http::Headers& headers, std::uint16_t service_port, TaskClock& clock) {
  if (!is_local_page_request(headers, service_port)) co_return Json{{"ok", false}, {"reason", "not_local_page"}};
  {
    // The lock ends with this block, so it is not held across the co_await below.
    std::lock_guard lock(memory_cache().mutex);
    auto& entry = memory_cache().entry;
    if (entry && clock.now() - entry->first < std::chrono::seconds(30)) co_return entry->second;
  }
  std::optional<Json> reply;
  co_await run_blocking([&]() noexcept {
    // The lambda is noexcept, so an escaping exception would end the program; it becomes an empty
    // reply instead.
    try {
      reply = sample_process_tree(::getpid(), wall_clock_ms);
    } catch (...) {
      reply.reset();
    }
  });
  Json out = reply ? std::move(*reply) : Json{{"ok", false}, {"reason", "sampler_failed"}};
  std::lock_guard lock(memory_cache().mutex);
  // Failures are cached too, so a failing sampler is not retried for 30 s, counted from the end of
  // sampling.
  memory_cache().entry.emplace(clock.now(), out);
  co_return out;
}

namespace {
std::atomic<TaskClock*>& telemetry_clock_slot() {
  static std::atomic<TaskClock*> slot{nullptr};
  return slot;
}
}  // namespace

TaskClock& telemetry_clock() {
  TaskClock* c = telemetry_clock_slot().load();
  return c != nullptr ? *c : system_task_clock();
}

// Only the pointer is kept: the clock must outlive its use here.
void set_telemetry_clock(TaskClock* clock) { telemetry_clock_slot().store(clock); }

void reset_memory_sample_cache() {
  std::lock_guard lock(memory_cache().mutex);
  memory_cache().entry.reset();
}

}  // namespace orv::diagnostics
