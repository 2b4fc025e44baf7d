/*
 * Appends ranking snapshots to one JSON array per local day, source and kind, and reads those
 * arrays back as parsed references or as texts. An append checks that the ranking qualifies, takes
 * the slot of its path, compares the file's identity and last quote time, then reads, extends,
 * trims and replaces the whole array. The slot's mutex stays locked through all of this, because
 * the append is a read-modify-write of a shared file. Readers take no lock and rely on the file
 * being replaced as a whole. Entries pass through as JSON texts, so an append builds only its own
 * entry and joins the rest.
 */
#include "backend/sectors/block_rotation.hpp"

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "backend/market_data/block_source.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/quote_row.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/sector_json.hpp"
#include "backend/tdx_universe/tdx_universe_file.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/private_files.hpp"

namespace orv::sectors {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRotationMaxEntries = 360;
constexpr std::size_t kRotationMaxRows = 40;
// The largest file the reader takes; the writer keeps under it.
constexpr std::uint64_t kRotationFileCap = kDataFileReadCap;

// The serialisation of one rotation file and what was last seen of it.
struct RotationFileSlot {
  // Held for a whole append, from the first stat to the last.
  std::mutex mutex;
  // Empty means that nothing certain is known of the file, which forces the next append to read
  // it.
  std::optional<market::FileIdentity> identity;  // of the file as last read or written
  std::optional<std::string> last_quote_ts;      // of its last entry (none: no entry)
};

// Slots stay in the registry for the life of the process, so callers with the same path string
// share one mutex. The registry's own lock covers just the lookup; file work happens under the
// slot's mutex and appends to different files don't wait for each other here.
std::shared_ptr<RotationFileSlot> rotation_file_slot(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<RotationFileSlot>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[path.string()];
  if (!slot) slot = std::make_shared<RotationFileSlot>();
  return slot;
}

// Uses the process time zone, so the file changes at local midnight. localtime_r fills a
// caller-owned tm and can run on several threads at once.
std::string rotation_local_date(market::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// An entry counts when it has a quote time and at least one object row whose change_pct reads as a
// finite number. A number in a string will do: "1.5" passes, null doesn't.
bool rotation_entry_valid(cme::JsonRef entry) {
  if (!entry.is_object()) return false;
  if (market::json_ref_text(market::last_member(entry, "quote_ts")).empty()) return false;
  auto rows = market::last_member(entry, "rows");
  if (!rows || !rows->is_array()) return false;
  for (cme::JsonRef row : rows->elements()) {
    // A row that isn't an object is passed over; one usable row elsewhere still makes the entry
    // valid.
    if (!row.is_object()) continue;
    auto change = market::last_member(row, "change_pct");
    if (change && finite_value(market::read_quote_number(*change))) return true;
  }
  return false;
}

// Gives an empty text when the entry doesn't parse. That can't match a ranking being appended,
// since an empty quote time is turned away first.
std::string rotation_entry_quote_ts(std::string_view entry_text) {
  auto doc = market::parse_json_document(entry_text);
  if (!doc) return {};
  return market::json_ref_text(market::last_member((*doc)->root(), "quote_ts"));
}

// Members go out in ascending name order, the same order rotation_json_text gives to entries that
// were read back. A row therefore keeps its layout when a later append rewrites the file; put a
// new member in its sorted place.
std::string rotation_row_json(const RankedBlock& row) {
  const BlockSummary& s = row.summary;
  std::string out = "{";
  append_sector_number(out, "amount", s.amount);
  append_sector_text(out, "block_id", s.block_id);
  append_sector_text(out, "block_name", s.block_name);
  append_sector_number(out, "change_pct", s.change_pct);
  append_sector_text(out, "kind", s.kind);
  append_sector_text(out, "kind_name", s.kind_name);
  append_sector_uint(out, "limit_up_count", s.limit_up_count);
  append_sector_uint(out, "rank", row.rank);
  append_sector_number(out, "top_change_pct", s.top_change_pct);
  append_sector_text(out, "top_name", s.top_name);
  append_sector_text(out, "top_symbol", s.top_symbol);
  append_sector_number(out, "up_ratio", s.up_ratio);
  close_sector_object(out);
  return out;
}

}  // namespace

std::string normalize_rotation_kind(std::string_view kind) {
  std::string k = ascii_lower(market::trim_white_space(kind));
  for (std::string_view keep : {"gn", "fg", "zs", "all", "custom", "default"})
    if (k == keep) return k;
  return "gn";
}

// Normalises the kind itself, so a raw kind and its normalised form lead to the same file.
fs::path rotation_snapshot_path(const fs::path& app_data_dir, std::string_view source, std::string_view kind,
                                market::WallTime now) {
  return app_data_dir / "runtime" / "block_rotation" /
         (rotation_local_date(now) + "-" + market::normalize_block_source(source) + "-" + normalize_rotation_kind(kind) +
          ".json");
}

Result<RotationEntries> read_rotation_entries(const fs::path& path) {
  RotationEntries out;
  auto bytes = read_data_file(path, kRotationFileCap);
  if (!bytes) {
    // No file yet is the normal state before the day's first append, so it is an empty result and
    // not a failure.
    if (bytes.error().code == "not_found") return out;
    return fail("rotation_read_failed", "read " + path.string() + " failed: " + bytes.error().message);
  }
  auto doc = market::parse_json_document(*bytes);
  if (!doc) return fail("rotation_parse_failed", "parse " + path.string() + " failed: " + doc.error().message);
  // The document moves to its final owner before references are taken from it; the entries are
  // usable only while it lives.
  out.document = std::move(*doc);
  cme::JsonRef root = out.document->root();
  if (!root.is_array()) return out;
  for (cme::JsonRef entry : root.elements())
    if (rotation_entry_valid(entry)) out.entries.push_back(entry);
  return out;
}

std::string rotation_json_text(cme::JsonRef value) { return cme::write_json(cme::to_json_value(value)); }

// The texts own their bytes, so the parsed document can go when this returns.
Result<std::vector<std::string>> read_rotation_file(const fs::path& path) {
  auto read = read_rotation_entries(path);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::string> out;
  out.reserve(read->entries.size());
  for (cme::JsonRef entry : read->entries) out.push_back(rotation_json_text(entry));
  return out;
}

Result<std::vector<std::string>> read_rotation_snapshot(const fs::path& app_data_dir, std::string_view source,
                                                        std::string_view kind, market::WallTime now) {
  return read_rotation_file(rotation_snapshot_path(app_data_dir, source, kind, now));
}

// Joins the entries as they are, so each must already be valid JSON text. An empty span writes
// "[]".
Result<void> write_rotation_file(const fs::path& path, std::span<const std::string> entries) {
  if (!path.has_parent_path()) return fail("rotation_path_invalid", "轮动路径异常");
  std::string bytes = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) bytes += ',';
    bytes += entries[i];
  }
  bytes += ']';
  static constexpr tdx::DurableWriteWords kWords{"rotation_path_invalid", "rotation_create_dir",
                                                 "rotation_create_temp", "rotation_write_temp",
                                                 "rotation_sync_temp",   "rotation_replace"};
  return tdx::durable_write_private_file(path, bytes, kWords);
}

std::vector<std::string> compact_rotation_rows(std::span<const RankedBlock> rows) {
  std::vector<std::string> out;
  const std::size_t n = std::min(rows.size(), kRotationMaxRows);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(rotation_row_json(rows[i]));
  return out;
}

void append_rotation_snapshot(const fs::path& app_data_dir, const RotationRankingView& ranking, market::WallTime now,
                              std::string_view ts) {
  // Only the first page of the descending change_pct ranking is a snapshot of the top; another
  // metric, order or offset would mix unlike rows into the series.
  if (ranking.metric != "change_pct" || ranking.order != "desc" || ranking.offset != 0 || ranking.rows.empty() ||
      ranking.quote_ts.empty())
    return;
  const std::string source = market::normalize_block_source(ranking.source);
  const std::string kind = normalize_rotation_kind(ranking.kind);
  // The path (and so the day) is fixed once: the read and the write below
  // address the same file.
  const fs::path path = rotation_snapshot_path(app_data_dir, source, kind, now);
  auto slot = rotation_file_slot(path);
  // Without the lock two appends could read the same array, and the later replace would lose the
  // entry of the earlier one.
  std::lock_guard lock(slot->mutex);

  auto identity = market::stat_file_identity(path);
  // The cheap way out: an unchanged file whose last quote time is already this one needs no
  // reading.
  if (identity && slot->identity == *identity && slot->last_quote_ts == ranking.quote_ts) return;
  auto read = read_rotation_file(path);
  std::vector<std::string> entries = read ? std::move(*read) : std::vector<std::string>{};
  // The identity was taken before the read. If the file is replaced in between, the slot holds the
  // older identity and the next append reads again.
  slot->identity = identity ? std::optional(*identity) : std::nullopt;
  slot->last_quote_ts = entries.empty() ? std::nullopt : std::optional(rotation_entry_quote_ts(entries.back()));
  // After a failed read the slot must not vouch for the file, and the entries count as an empty
  // list.
  if (!identity || !read) slot->identity.reset();
  // Only the last entry is compared, so the quote times A, B, A give three entries.
  if (slot->last_quote_ts == ranking.quote_ts) return;

  std::vector<std::string> rows = compact_rotation_rows(ranking.rows);
  if (rows.empty()) return;
  std::string entry = "{";
  append_sector_text(entry, "kind", kind);
  append_sector_text(entry, "meta_ts", ranking.meta_ts);
  append_sector_text(entry, "metric", "change_pct");
  append_sector_text(entry, "order", "desc");
  append_sector_text(entry, "quote_ts", ranking.quote_ts);
  append_sector_key(entry, "rows");
  entry += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) entry += ',';
    entry += rows[i];
  }
  // The comma is written by hand because the array is; the next field follows directly.
  entry += "],";
  append_sector_text(entry, "source", source);
  append_sector_text(entry, "ts", ts);
  close_sector_object(entry);
  entries.push_back(std::move(entry));
  if (entries.size() > kRotationMaxEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kRotationMaxEntries));
  // "[" + the entries joined by "," + "]", oldest dropped until it fits.
  std::uint64_t bytes = 1;
  // Each entry counts one extra byte, for the comma or closing bracket after it. Entries of 10 and
  // 20 bytes give 1 + 11 + 21 = 33, the exact file size.
  for (const std::string& e : entries) bytes += e.size() + 1;
  std::size_t drop = 0;
  while (bytes > kRotationFileCap && drop < entries.size()) bytes -= entries[drop++].size() + 1;
  // Even the new entry alone would be too large: nothing is written and the file stays as it was.
  if (drop == entries.size()) return;
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));

  if (!write_rotation_file(path, entries)) {
    // Forgetting the identity makes the next append read the file again instead of relying on the
    // slot.
    slot->identity.reset();
    return;
  }
  // The replace gave the file a new identity. Recording it lets a repeat of this quote time leave
  // after one stat.
  auto written = market::stat_file_identity(path);
  slot->identity = written ? std::optional(*written) : std::nullopt;
  slot->last_quote_ts = std::string(ranking.quote_ts);
}

}  // namespace orv::sectors
