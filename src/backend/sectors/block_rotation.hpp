// The day's block rotation files: runtime/block_rotation/<yyyymmdd>-<source>-
// <kind>.json under the application data folder, one JSON array of snapshots
// of the top of the change_pct ranking, one per distinct quote time, oldest
// first, at most 360. The rankings append to it; the rotation series reads it.
//
// Appends to one file are serialised by a process-wide mutex per path; the
// file is replaced through a 0600 sibling temporary file and durable_replace,
// so readers see the old or the whole new array. Under the mutex the identity
// of the file last seen and its last quote time are kept, so an append with an
// unchanged quote time costs one stat. The sidecar's own writes into the folder
// are not coordinated with these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_data/quote_snapshot.hpp"
#include "backend/sectors/block_members.hpp"
#include "json_reader.hpp"
#include "platform/error.hpp"

namespace orv::sectors {

// One row of a ranking page: the block summary and its 1-based rank.
struct RankedBlock {
  BlockSummary summary;
  std::uint64_t rank = 0;
};

// What an append needs of a finished ranking.
struct RotationRankingView {
  std::string_view source, kind, metric, order, quote_ts, meta_ts;
  std::uint64_t offset = 0;
  std::span<const RankedBlock> rows;  // the page, in rank order
};

// Trimmed, ASCII lower-cased; "gn", "fg", "zs", "all", "custom" and "default"
// stay, anything else is "gn".
std::string normalize_rotation_kind(std::string_view kind);

// <app data>/runtime/block_rotation/<local date of now>-<normalised source>-
// <normalised kind>.json.
std::filesystem::path rotation_snapshot_path(const std::filesystem::path& app_data_dir, std::string_view source,
                                             std::string_view kind, market::WallTime now);

// The valid entries of a parsed rotation file, in file order, with the
// document that holds them.
struct RotationEntries {
  std::shared_ptr<const cme::JsonDocument> document;
  std::vector<cme::JsonRef> entries;
};
Result<RotationEntries> read_rotation_entries(const std::filesystem::path& path);

// The JSON text of a stored value as this module writes it: compact, object
// members in ascending byte order of their names, a repeated member once with
// its last value.
std::string rotation_json_text(cme::JsonRef value);

// The valid entries of the file (each the rotation_json_text of one element),
// in file order. A missing file or a non-array document gives an
// empty list; failures: "read {path} failed: {e}", "parse {path} failed: {e}".
Result<std::vector<std::string>> read_rotation_file(const std::filesystem::path& path);
// read_rotation_file of today's file of `source` and `kind`.
Result<std::vector<std::string>> read_rotation_snapshot(const std::filesystem::path& app_data_dir,
                                                        std::string_view source, std::string_view kind,
                                                        market::WallTime now);

// Replaces the file with the compact array of `entries` (folders 0700, file
// 0600, through a temporary file and durable_replace).
Result<void> write_rotation_file(const std::filesystem::path& path, std::span<const std::string> entries);

// The JSON texts of the rotation rows of the first 40 ranked rows.
std::vector<std::string> compact_rotation_rows(std::span<const RankedBlock> rows);

// Records a ready ranking by change_pct, descending, from offset 0, with a
// non-empty quote time and rows: appends one entry to today's file unless its
// last entry has the same quote time; keeps the last 360, fewer when the file
// would outgrow what its reader takes (the oldest go first). Failures are
// dropped: the ranking never depends on the file. `ts` is the local RFC 3339
// time of the append.
void append_rotation_snapshot(const std::filesystem::path& app_data_dir, const RotationRankingView& ranking,
                              market::WallTime now, std::string_view ts);

}  // namespace orv::sectors
