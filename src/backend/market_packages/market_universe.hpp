// Universe and index catalog documents: the `Package` envelope shared by the
// market universe files, the ExHQ index catalog and the TDX board catalog; the
// candidate rule that finds a market data cache file; the gzip package reader;
// the conversion of universe rows into catalog instruments; and the merge of
// the ExHQ index catalog into a catalog under construction.
//
// Rows stay generic JSON objects; only market_universe_build reads fields. The
// catalog's own universe files are decoded straight into instruments instead.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/market_packages/market_catalog.hpp"
#include "platform/error.hpp"

namespace orv::market {

// One row of a universe document: a JSON object (a member repeated inside one
// row keeps its last value).
using UniverseRow = nlohmann::json;

// An alias that an outside provider uses for a catalog symbol ("CSI:000300"
// for "SH.000300").
struct ProviderAlias {
  std::string alias;
  std::string symbol;
};

// The envelope of every universe and index catalog document. Null members read
// as absent; unknown members are ignored.
struct Package {
  std::optional<std::string> data_version;
  std::optional<std::string> updated_at;
  std::optional<std::string> meta_ts;
  std::optional<std::vector<UniverseRow>> rows;
  std::optional<std::vector<UniverseRow>> data;
  std::optional<std::vector<ProviderAlias>> provider_aliases;

  // `rows` when present (even empty), else `data`, else none.
  std::span<const UniverseRow> selected_rows() const;
};

// Parses a document. Refuses a repeated envelope or alias member ("duplicate
// field `rows`"), a member of the wrong type, a row that is not an object, a
// missing alias member ("missing field `alias`"), and trailing content.
Result<Package> parse_package(std::string_view text);

// Opens, gunzips (32 KiB at a time) and parses a package file. Messages:
// "open {path} failed: ...", "decode {path} failed: ...", "parse {path} failed: ...".
Result<Package> read_gz_package_file(const std::filesystem::path& path);

// The two places of a market data cache file, the data folder's first:
// <app data>/runtime/market_data_cache/<file>, <resources>/runtime/market_data_cache/<file>.
// Does not touch the disk.
std::array<std::filesystem::path, 2> market_package_candidate_paths(
    const MarketDataFolders& folders, std::string_view file_name);

// Reads the first candidate that exists (a broken first one does not fall back);
// "market package missing: {a}, {b}" when none does.
Result<Package> read_market_package_file(std::span<const std::filesystem::path> candidates);

// The text of the first member of `names` whose value counts: a string that is
// non-empty once trimmed (the trimmed text) or an integer in the signed 64-bit
// range (its decimal digits). Nothing when none counts.
std::optional<std::string> row_text_field(const UniverseRow& row,
                                          std::initializer_list<std::string_view> names);

// Converts rows, in order, into instruments (unsorted). Drops rows without a
// symbol or with a delisted status; fails on a repeated symbol ("market universe
// duplicate symbol: X") and when nothing is produced ("market universe has no
// active stock rows").
Result<std::vector<CatalogInstrument>> market_universe_build(std::span<const UniverseRow> rows);

// read_gz_package_file(path), then market_universe_build of its selected rows,
// with the same results and errors; the text is decoded in one pass into rows.
Result<std::vector<CatalogInstrument>> read_gz_universe_file(const std::filesystem::path& path);

// read_market_package_file(candidates), then market_universe_build of its
// selected rows, as read_gz_universe_file does it.
Result<std::vector<CatalogInstrument>> read_market_universe_file(std::span<const std::filesystem::path> candidates);

// The instruments of a universe document decoded by simdjson straight from
// the text, or nothing where the document is left to parse_package (any
// failure, a repeated envelope member, a text simdjson refuses).
std::optional<std::vector<CatalogInstrument>> universe_instruments_fast(std::string_view text);

// Applies <resource_dir>/backend/data/tdx_exhq_index_catalog.json to `rows`:
// attaches its provider aliases to existing instruments, then appends its rows
// whose symbols are new. A missing file changes nothing. On failure the list may
// already carry aliases; callers discard it.
Result<void> merge_exhq_index_catalog(const std::filesystem::path& resource_dir,
                                      std::vector<CatalogInstrument>& rows);

// Reads a whole plain-text file that must be valid UTF-8. Not found is
// reported with code "not_found"; other failures carry "open {path} failed: ...".
Result<std::string> read_utf8_text_file(const std::filesystem::path& path);

// The package of an optional plain data file (read_utf8_text_file, then
// parse_package): nothing when the file does not exist; a parse failure as
// "parse {path} failed: ...", other failures as they come.
Result<std::optional<Package>> read_optional_package_file(const std::filesystem::path& path);

}  // namespace orv::market
