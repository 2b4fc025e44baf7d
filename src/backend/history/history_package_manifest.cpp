/*
 * Finds which package file serves a symbol and period by reading a JSON manifest from the data
 * service or object storage. A lookup reduces symbol and period to keys, asks the cache for the
 * list stored under the manifest text, and on a miss fetches, decodes and stores it before
 * choosing an item. The cache is shared by the lookups on one state and is locked only for the
 * short copy in or out. Fetch and decode errors go back to the caller and leave the cache as it
 * was.
 */
#include "backend/history/history_package_manifest.hpp"

#include <algorithm>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_server_package.hpp"
#include "json_reader.hpp"
#include "platform/environment.hpp"
#include "platform/task_clock.hpp"

namespace orv::history {
namespace {

using cme::Presence;

// The order is part of the format: an entry's index is the case number in read_package_item and
// its position when an item comes as an array. Add or move a field in both places together.
constexpr cme::FieldSpec kItemFields[] = {
    {"file", Presence::kRequired},       {"key", Presence::kDefaulted},    {"download_url", Presence::kDefaulted},
    {"symbol", Presence::kDefaulted},    {"period", Presence::kDefaulted}, {"periods", Presence::kDefaulted},
    {"sha256", Presence::kDefaulted},    {"bytes", Presence::kDefaulted},
};
constexpr cme::RecordShape kItemShape{"struct DataServerPackageItem", kItemFields};

constexpr cme::FieldSpec kManifestFields[] = {{"packages", Presence::kDefaulted}};
constexpr cme::RecordShape kManifestShape{"struct DataServerManifest", kManifestFields};

// Fields that are absent keep the member's initial value, so an item with only a file name has
// bytes 0 and empty texts. The default case stands for index 7, bytes.
cme::Result<DataServerPackageItem> read_package_item(cme::JsonRef value) {
  DataServerPackageItem item;
  auto st = cme::decode_record(value, kItemShape, [&](std::size_t field, cme::JsonRef v) -> cme::Status {
    switch (field) {
      case 0: return cme::assign(item.file, cme::read_text(v));
      case 1: return cme::assign(item.key, cme::read_text(v));
      case 2: return cme::assign(item.download_url, cme::read_text(v));
      case 3: return cme::assign(item.symbol, cme::read_text(v));
      case 4: return cme::assign(item.period, cme::read_text(v));
      case 5: return cme::assign(item.periods, cme::read_list(v, [](cme::JsonRef e) { return cme::read_text(e); }));
      case 6: return cme::assign(item.sha256, cme::read_text(v));
      default: return cme::assign(item.bytes, cme::read_u64(v));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return item;
}

// Accepts one optional plus sign followed by digits up to the end. A text such as "30s" or "-5"
// gives the fallback as a whole, while "0" is raised to 1 second.
std::chrono::seconds read_seconds_setting(std::string_view name, int fallback) {
  std::optional<std::string> text = env::get(name);
  if (!text) return std::chrono::seconds(fallback);
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::chrono::seconds(fallback);
  // Saturates at a century, so that the lifetime in nanoseconds cannot overflow.
  constexpr uint64_t kMaxSeconds = 100ull * 365 * 86400;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::chrono::seconds(fallback);
    // Clamping after each digit keeps the product near 31.5 billion at most, so a text of any
    // length cannot overflow 64 bits.
    value = std::min(kMaxSeconds, value * 10 + static_cast<uint64_t>(c - '0'));
  }
  return std::chrono::seconds(std::max<uint64_t>(value, 1));
}

}  // namespace

Result<DataServerManifest> read_data_server_manifest(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return std::unexpected(data_server_failure("server_manifest_json: " + doc.error().detail));
  DataServerManifest manifest;
  // The shape has a single field, so the field index needs no switch.
  auto st = cme::decode_record(doc->root(), kManifestShape, [&](std::size_t, cme::JsonRef v) -> cme::Status {
    return cme::assign(manifest.packages, cme::read_list(v, read_package_item));
  });
  if (!st) return std::unexpected(data_server_failure("server_manifest_json: " + st.error().detail));
  return manifest;
}

// Applied to the request and to the manifest's items alike, so "1" and "000001" meet at the same
// key. Codes longer than six characters are not cut.
std::string manifest_symbol_key(std::string_view symbol) {
  std::string code = symbol_code_part(symbol);
  if (code.size() < 6) code.insert(0, 6 - code.size(), '0');
  return code;
}

// Differs from package_period_key, which turns "5" into "5m": here "5" stays "5" and matches only
// an item that says exactly that. The two keys are not interchangeable.
std::string manifest_period_key(std::string_view period) {
  if (period == "15" || period == "30" || period == "60") return std::string(period) + "m";
  if (period == "D" || period == "1D") return "1D";
  return std::string(period);
}

// Both keys must already be reduced, because only the item's symbol is converted here. When
// several items fit, list order decides.
std::optional<DataServerPackageItem> select_manifest_item(const std::vector<DataServerPackageItem>& packages,
                                                          std::string_view symbol_key, std::string_view period_key) {
  for (const DataServerPackageItem& item : packages) {
    if (manifest_symbol_key(item.symbol) != symbol_key) continue;
    if (item.period == period_key || std::find(item.periods.begin(), item.periods.end(), period_key) != item.periods.end())
      return item;
  }
  return std::nullopt;
}

std::chrono::seconds manifest_cache_lifetime() {
  return read_seconds_setting("ORV_DATA_SERVER_MANIFEST_CACHE_SECONDS", 60);
}

// Returns a copy made under the lock, so the caller can go on using the list after another lookup
// has replaced the entry.
std::optional<std::vector<DataServerPackageItem>> ManifestCache::fresh(const std::string& text, time_point now,
                                                                       std::chrono::nanoseconds lifetime) {
  auto guard = entries_.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(text);
  if (it == (*guard)->end()) return std::nullopt;
  const auto age = now < it->second.stored_at ? std::chrono::nanoseconds(0) : now - it->second.stored_at;
  // A stale entry stays in the map until a successful fetch overwrites it.
  if (age > lifetime) return std::nullopt;
  return it->second.packages;
}

// When the lock cannot be had the list is just not kept; the lookup still answers from its own
// copy.
void ManifestCache::store(const std::string& text, std::vector<DataServerPackageItem> packages, time_point now) {
  auto guard = entries_.lock();
  if (!guard) return;
  (**guard)[text] = Entry{std::move(packages), now};
}

size_t ManifestCache::size() {
  auto guard = entries_.lock();
  return guard ? (*guard)->size() : 0;
}

// The texts are taken by value because the coroutine needs them after its suspensions; `state` is
// a reference and must outlive the task. No lock is held across the awaits, so two lookups that
// miss together may both fetch, and the later store wins.
Task<Result<std::optional<DataServerPackageItem>>> server_package_manifest_reader(AppState& state, std::string symbol,
                                                                                  std::string period,
                                                                                  std::string manifest_text) {
  const std::string symbol_key = manifest_symbol_key(symbol);
  const std::string period_key = manifest_period_key(period);
  ServerPackageContext& context = server_package_context(state);
  // The same clock stamps entries and measures their age; ages taken across two clocks would mean
  // nothing.
  TaskClock& clock = context.clock != nullptr ? *context.clock : system_task_clock();

  std::optional<std::vector<DataServerPackageItem>> packages =
      context.manifests.fresh(manifest_text, clock.now(), manifest_cache_lifetime());
  if (!packages) {
    std::string url;
    if (manifest_text.starts_with("cos:")) {
      // Drops the four characters of the prefix: "cos:manifest/a.json" is signed as
      // "manifest/a.json".
      std::string storage_key = manifest_text.substr(4);
      Result<std::string> signed_url = co_await cos_sign_url(state, std::move(storage_key));
      if (!signed_url) co_return std::unexpected(std::move(signed_url.error()));
      url = std::move(*signed_url);
    } else {
      url = data_server_url(state.endpoints.data_api, manifest_text);
    }
    Result<std::string> body = co_await data_server_get(state, std::move(url), kJsonReplyCap);
    if (!body) co_return std::unexpected(std::move(body.error()));
    Result<DataServerManifest> manifest = read_data_server_manifest(*body);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    // Reached only after a successful decode. The clock is read again here, so the age counts from
    // the arrival of the list and not from the start of a slow fetch.
    context.manifests.store(manifest_text, manifest->packages, clock.now());
    packages = std::move(manifest->packages);
  }
  co_return select_manifest_item(*packages, symbol_key, period_key);
}

}  // namespace orv::history
