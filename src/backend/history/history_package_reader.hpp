// Reading server packages: one Arrow IPC file per instrument whose rows carry
// a `period` key beside the bar columns (t, o, h, l, c, v, optional amount and
// turnover). A read yields the sorted, de-duplicated bars of one period; a
// process-wide read cache keeps recent results keyed by path and period and
// drops an entry when the file's size or modification time changes. Also: the
// staleness rule for live requests, the package probe of the diagnostics
// routes, and two extractors of sidecar rows (turnover, outstanding shares).
//
// The reader and the probe do file work: tasks of the async runtime call them
// through run_blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/history/history_payload.hpp"
#include "platform/error.hpp"
#include "platform/guarded_mutex.hpp"

namespace orv::history {

struct HistoryQuery;

// "1","5","15","30","60","120","240" → "<n>m"; "D","1D" → "1D"; else unchanged.
std::string package_period_key(std::string_view resolution);

// The bars of one period of a package; shared and never changed after the read.
struct ServerPackageRead {
  std::optional<int64_t> first_ts;  // none when the period has no rows
  std::shared_ptr<const std::vector<HistoryBar>> bars;
  size_t rows = 0;
};

// "<path>::<period key>" → (size, mtime in ns, read), least recently used first
// out once more than `capacity` entries are held. Thread-safe.
class ServerPackageReadCache {
 public:
  explicit ServerPackageReadCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  size_t capacity() const { return capacity_; }
  // The entry for `key` when it was read at this size and mtime (it becomes
  // the most recent); an entry of another size or mtime is dropped. None else.
  std::optional<ServerPackageRead> lookup(const std::string& key, uint64_t size, int64_t mtime_ns);
  // Inserts or replaces, makes it the most recent, evicts beyond capacity.
  void insert(const std::string& key, uint64_t size, int64_t mtime_ns, ServerPackageRead read);
  size_t size();

 private:
  struct Entry {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    ServerPackageRead read;
    std::list<std::string>::iterator order;
  };
  struct Table {
    std::map<std::string, Entry> entries;
    std::list<std::string> order;  // front: least recently used
  };
  size_t capacity_;
  GuardedMutex<Table> table_;
};

// ORVANTA_SERVER_PACKAGE_READ_CACHE_ENTRIES (digits, optional "+"); 24 when
// unset, unreadable or 0.
size_t server_package_read_cache_capacity();

// The process-wide read cache, created on first use with the capacity above.
ServerPackageReadCache& server_package_read_cache();

// Reads the bars of `period_key` from the package at `path` through `cache`.
// Fails with "stat arrow package failed: E", "open arrow package failed: E",
// "open arrow ipc failed: E", "read arrow batch failed: E", "missing ... column X".
Result<ServerPackageRead> arrow_bundle_reader(ServerPackageReadCache& cache, const std::filesystem::path& path,
                                              std::string_view period_key);
// The same through the process-wide cache.
Result<ServerPackageRead> arrow_bundle_reader(const std::filesystem::path& path, std::string_view period_key);

namespace testing {
// How many package reads ran on a worker of the service's runtime (its I/O
// threads) instead of the blocking pool, since the process started.
std::uint64_t package_reads_on_io_threads();
}  // namespace testing

// For a live request (`to` < 1 or `to` >= now - 28800) whose newest bar is more
// than 345600 s before `now_secs` (>= 1): "server_package_stale_for_live_request:
// last_ts=<t> max_stale_seconds=345600". None otherwise.
std::optional<std::string> check_server_package_staleness(const std::vector<HistoryBar>& bars, int64_t to,
                                                          int64_t now_secs);

// What the package probe saw of one package.
struct ServerPackageDiagnostics {
  std::string server_package_path;
  bool server_package_exists = false;
  uint64_t server_package_bytes = 0;
  std::vector<std::string> server_package_columns;  // schema order
  std::vector<std::string> server_package_periods;  // distinct, ascending
  std::string server_package_period;
  uint64_t server_package_rows = 0;
  std::optional<int64_t> server_package_first_ts;
  std::optional<int64_t> server_package_last_ts;
  std::string candidate_stage = "source_probe_only";
};

// Inspects the package of the query's symbol under `app_data_dir` without the
// cache; never fails (an unreadable file reports no columns, periods or rows).
ServerPackageDiagnostics probe_server_package(const std::filesystem::path& app_data_dir, const HistoryQuery& query);

// The diagnostics as a JSON object, members in ascending byte order.
nlohmann::json write_server_package_diagnostics(const ServerPackageDiagnostics& diagnostics);

struct TurnoverPoint {
  int64_t t = 0;
  double turnover = 0;
  bool operator==(const TurnoverPoint&) const = default;
};

struct OutstandingSharePoint {
  int64_t day = 0;  // days since 1970-01-01
  double outstanding_share = 0;
  bool operator==(const OutstandingSharePoint&) const = default;
};

// Row objects whose `t` is a signed 64-bit integer and `turnover` a number;
// other rows (and a non-array) give nothing.
std::vector<TurnoverPoint> turnover_points(const nlohmann::json& rows);
// Row objects whose `date` is a valid "%Y-%m-%d" date and `outstanding_share` a number.
std::vector<OutstandingSharePoint> outstanding_share_points(const nlohmann::json& rows);

}  // namespace orv::history
