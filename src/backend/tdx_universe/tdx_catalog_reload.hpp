// Catalog reload with the TDX universe: turns the agreed TDX securities into
// universe rows enriched with the market metadata rows of the same securities,
// checks the resulting catalog candidate, writes the rows as the catalog's
// universe file, reloads the market catalog from disk and, when that reload
// fails, puts the previous universe file back.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_packages/market_catalog.hpp"
#include "backend/market_packages/market_universe.hpp"
#include "backend/tdx_universe/tdx_protocol.hpp"

namespace orv::tdx {

// Exchange trimmed and ASCII upper-cased, ":", and the code's part after its
// last "." trimmed and upper-cased ("sh", "SH.600000" -> "SH:600000").
std::string tdx_match_key(std::string_view exchange, std::string_view code);

// "北交所" (BJ), "科创板" (SH 688/689), "创业板" (SH/SZ 300/301/302), "主板"
// (other SH/SZ), empty for any other market.
std::string tdx_board_name(const TdxSecurityRow& row);

// At least 400 index and 1000 fund instruments, tested in that order:
// "tdx index catalog too small: candidate=N minimum=400",
// "tdx ETF catalog too small: candidate=N minimum=1000".
Result<void> check_tdx_catalog_minimums(std::span<const market::CatalogInstrument> instruments);

// One universe row per TDX security of a known kind, taking over the metadata
// row of the same match key (a later metadata row with a key replaces an
// earlier one), in ascending `symbol` order. Unclaimed metadata rows are dropped.
std::vector<market::UniverseRow> merge_tdx_universe_rows(std::vector<market::UniverseRow> metadata,
                                                         std::span<const TdxSecurityRow> securities);

// Merges with the metadata (market-universe-metadata.json.gz, else the data
// folder's then the shipped market-universe.json.gz), checks the candidate
// (minimums, then the guard against `slot`'s current catalog), writes
// market-universe.json.gz, reloads `slot` and on success stores the TDX copy;
// returns the installed stock count. A previous universe file that exists but
// cannot be read stops the reload before anything is written. When the reload
// fails the previous file is written back (or the new one removed when there was
// none) and the catalog reloaded once more:
// "tdx_universe_reload_failed: E[; rollback_failed: R]".
// `write` replaces write_tdx_universe for both writes of the universe file
// when given (tests make the rollback's write fail).
using TdxUniverseWrite = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
Result<std::size_t> reload_catalog_with_tdx_universe(const market::MarketDataFolders& folders,
                                                     std::span<const TdxSecurityRow> securities,
                                                     std::string_view catalog_day,
                                                     market::MarketCatalogSlot& slot = market::market_catalog_slot(),
                                                     const TdxUniverseWrite& write = {});

}  // namespace orv::tdx
