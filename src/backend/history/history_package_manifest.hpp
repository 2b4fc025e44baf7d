// The data service's package manifest: the list of server packages (one Arrow
// IPC file per instrument holding several bar periods) with file name, storage
// key, digest, size, instrument and periods; its reader; the process-wide
// cache that keeps a fetched manifest for a configurable number of seconds;
// and the choice of the item that serves one instrument and one period.
//
// A manifest text names where the manifest lives: "cos:<storage key>" for an
// object-storage manifest (signed through the account service), anything else
// a path on the data service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/guarded_mutex.hpp"

namespace orv {
struct AppState;
class TaskClock;
}  // namespace orv

namespace orv::history {

struct DataServerPackageItem {
  std::string file;          // name on the data service: "/download/<file>"
  std::string key;           // object-storage key, "" when none
  std::string download_url;  // only its `key` query parameter is used
  std::string symbol;        // any form manifest_symbol_key reduces to a code
  std::string period;        // "15m", "60m", "1D", ...
  std::vector<std::string> periods;
  std::string sha256;  // 64 lower-case hex digits; blank: unchecked
  uint64_t bytes = 0;  // 0: unchecked

  bool operator==(const DataServerPackageItem&) const = default;
};

struct DataServerManifest {
  std::vector<DataServerPackageItem> packages;
};

// Reads a manifest body (object or positional array, surrounded by white space
// only). Refuses anything else with "server_manifest_json: <reader message>".
Result<DataServerManifest> read_data_server_manifest(std::string_view body);

// symbol_code_part of `symbol` padded on the left with '0' to six characters.
std::string manifest_symbol_key(std::string_view symbol);
// "15"/"30"/"60" → "15m"/"30m"/"60m"; "D"/"1D" → "1D"; anything else unchanged.
std::string manifest_period_key(std::string_view period);

// The first item whose symbol key equals `symbol_key` and whose `period` or
// `periods` holds `period_key` exactly; none when no item does.
std::optional<DataServerPackageItem> select_manifest_item(const std::vector<DataServerPackageItem>& packages,
                                                          std::string_view symbol_key, std::string_view period_key);

// ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS (digits, optional "+"; 0 becomes 1);
// 60 when unset or unreadable. Read at every lookup that finds an entry.
std::chrono::seconds manifest_cache_lifetime();

// Manifest text → (package list, monotonic instant stored). Entries are added
// or replaced, never removed. Thread-safe; never held during a fetch.
class ManifestCache {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // A copy of the list stored under `text` when its age at `now` is at most
  // `lifetime` (a clock behind the stored instant counts as age 0); else none.
  std::optional<std::vector<DataServerPackageItem>> fresh(const std::string& text, time_point now,
                                                          std::chrono::nanoseconds lifetime);
  // Stores (replacing) the list under `text` at `now`. Skipped when unusable.
  void store(const std::string& text, std::vector<DataServerPackageItem> packages, time_point now);
  size_t size();

 private:
  struct Entry {
    std::vector<DataServerPackageItem> packages;
    time_point stored_at;
  };
  GuardedMutex<std::map<std::string, Entry>> entries_;
};

// Finds the item for (`symbol`, `period`) in the manifest `manifest_text`,
// served from the state's manifest cache while fresh, else fetched and stored.
// Returns the item or none; fails with the texts of the data-server requests
// or "server_manifest_json: ..." (nothing stored then).
Task<Result<std::optional<DataServerPackageItem>>> server_package_manifest_reader(AppState& state, std::string symbol,
                                                                                  std::string period,
                                                                                  std::string manifest_text);

}  // namespace orv::history
