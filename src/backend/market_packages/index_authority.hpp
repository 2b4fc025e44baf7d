// Two process-wide reference tables built once, on first use:
// - the sector index set: the symbols of the industry and theme indices of the
//   ExHQ index catalog copy that the program carries;
// - the float share table: float shares per six-digit code, read from
//   market-fundamentals.json.gz of the market data cache (empty when missing
//   or unusable, and not retried within the process).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace orv::market {

using SectorIndexSet = std::unordered_set<std::string>;
using FloatShareTable = std::unordered_map<std::string, double>;

// The symbols of the rows of an ExHQ catalog document whose `sector_category`
// is exactly "industry" or "theme" and whose `symbol` is a string. Returns
// nothing for a text that is not JSON or has no `rows` array.
std::optional<SectorIndexSet> sector_index_symbols_from_document(std::string_view document);

// The set built from the carried catalog copy, on the first call (a carried copy
// that does not parse is a defect of the program and aborts).
const SectorIndexSet& builtin_sector_index_symbols();

// Reads the table from the market data cache under `app_data_dir` (or the file
// ORV_MARKET_FUNDAMENTALS_PATH names). Never fails: anything unusable gives an
// empty table or skips the row.
FloatShareTable read_float_shares(const std::filesystem::path& app_data_dir);

// read_float_shares once per process; later calls return the first table
// whatever folder they pass.
const FloatShareTable& load_float_shares(const std::filesystem::path& app_data_dir);

}  // namespace orv::market
