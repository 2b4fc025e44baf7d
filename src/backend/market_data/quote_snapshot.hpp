// The disk quote snapshot (runtime/market_snapshot_cache/latest_quotes.json.gz,
// written by the sidecar) with its freshness rule, the securities universe and
// fundamentals caches beside it, and their join into one SnapshotQuote per
// six-digit code.
//
// Each file is decoded once per generation (file_generation_cache): every call
// still locates and stats the files and applies the age rules, but decodes a
// file only when its identity changed; the joined quote map is kept for the
// last generation triple, so a repeated call returns the same shared map.
// Every "now" is passed in by the caller (the service's injected clock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/core/runtime_env.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/quote_row.hpp"
#include "platform/error.hpp"

namespace orv::market {

using WallTime = std::chrono::system_clock::time_point;

// One top-level member of the snapshot document.
struct SnapshotMember {
  bool present = false;
  std::string text;  // json_scalar_text of the value
  std::string json;  // the value's JSON text as written in the file
};

// A snapshot row (an object element of the row list) with its key: the
// six-digit code of `symbol` when present, else of `code` (possibly empty);
// its quote numbers; and the members the quotes route and the block views
// read: the scalar text of `symbol` as written (none when absent), the text of
// `name` (of `stock_name` when `name` is absent) and the row numbers
// `turnover` and `change_pct`. A repeated member counts with its last value.
struct SnapshotRow {
  std::string code;
  QuoteRow quote;
  std::optional<std::string> symbol;
  std::string name;
  MaybeNumber turnover, change_pct;
};

// The decoded snapshot document: the top-level members the quote views read
// and the rows of its row list (`rows` when present, else `data`; only an
// array counts), in file order.
struct QuoteSnapshotDocument {
  SnapshotMember quote_ts, meta_ts, data_version, error, source, active, refreshing;
  std::vector<SnapshotRow> rows;
  // Each distinct SnapshotRow::symbol (an absent one counts as the empty text) to the
  // position of its first row: the exact-symbol lookup of GET /quotes.
  std::unordered_map<std::string, std::uint32_t> symbol_index;
};

using UniverseIndex = std::unordered_map<std::string, UniverseQuoteRow>;
using FundamentalsIndex = std::unordered_map<std::string, FundamentalsRow>;
using SnapshotQuoteMap = std::unordered_map<std::string, SnapshotQuote>;

// What load_snapshot_quotes gives: the quote map and the document it came from.
struct SnapshotQuotes {
  std::shared_ptr<const QuoteSnapshotDocument> snapshot;
  SnapshotQuoteMap quotes;
};

// The two candidate snapshot files, primary (application data folder) first,
// then the resource folder. Touches no file.
std::array<std::filesystem::path, 2> quote_snapshot_paths(const RuntimeEnv& env);

// Whole seconds from the file's modification time to `now`; fails with
// "stat {path} failed: {e}" or "mtime {path} is in future: {e}".
Result<std::uint64_t> file_age_secs(const std::filesystem::path& path, WallTime now);

// True when a snapshot of `age_secs` must not be served at `now` (China time =
// UTC+8, weekdays 09:30:00-15:00:59 are trading time): fresh up to 900 s;
// stale beyond that in trading time; otherwise fresh up to 64,800 s, and older
// only with `allow_old_off_hours`.
bool snapshot_is_stale(std::uint64_t age_secs, bool allow_old_off_hours, WallTime now);

// The first usable candidate (a regular file whose age cannot be read or that
// is fresh), decoded; its read error when it cannot be read, or
// "disk snapshot stale or missing" when no candidate is usable.
Result<std::shared_ptr<const QuoteSnapshotDocument>> read_disk_quote_snapshot(const RuntimeEnv& env, WallTime now);

// The snapshot file at `path` (whose identity the caller has just stat'ed),
// decoded once per file generation and shared with read_disk_quote_snapshot;
// its read error ("open/decode {path} failed: ...") or
// "parse {path} failed: ..." otherwise. No freshness rule is applied here.
Result<std::shared_ptr<const QuoteSnapshotDocument>> load_quote_snapshot_file(const std::filesystem::path& path,
                                                                              const FileIdentity& identity);

// Decoders of whole documents (for callers holding the gunzipped text).
Result<QuoteSnapshotDocument> decode_quote_snapshot(std::string_view json_text);
Result<UniverseIndex> decode_universe_index(std::string_view json_text);
Result<FundamentalsIndex> decode_fundamentals_index(std::string_view json_text);

// The universe and fundamentals rows by six-digit code (key: the first present
// of `symbol`, `stock_code`, `code`; a later row replaces an earlier one).
// Fail with "market universe cache missing" / "market fundamentals cache
// missing", or the file's read error text.
Result<std::shared_ptr<const UniverseIndex>> load_market_universe(const std::filesystem::path& root);
Result<std::shared_ptr<const FundamentalsIndex>> load_market_fundamentals(const std::filesystem::path& root);

// The snapshot joined with the universe and fundamentals of the application
// data folder (a cache that cannot be loaded joins as empty). Fails only as
// read_disk_quote_snapshot does.
Result<std::shared_ptr<const SnapshotQuotes>> load_snapshot_quotes(const RuntimeEnv& env, WallTime now);

// The trimmed text when it is one of the 15 member metric names, else "change_pct".
std::string normalize_member_metric(std::string_view text);

}  // namespace orv::market
