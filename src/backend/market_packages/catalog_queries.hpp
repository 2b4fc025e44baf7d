// Catalog queries: the process-wide catalog as the routes and tasks read it,
// and the resolution of whatever symbol text a request carries ("600000",
// "000300.SH", "csi:000300", "index:SH:000300") to one catalog instrument.
//
// Callers that classify many symbols take one handle and classify against it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "backend/market_packages/market_catalog.hpp"

namespace orv::market {

// The installed catalog of the process-wide slot, loaded and cold-start checked
// on first use. Fails with "market catalog read lock poisoned", "... write lock
// poisoned", or the load's or the check's message; a failed first load is
// retried by the next call.
Result<MarketCatalogSlot::Handle> current_market_catalog(const MarketDataFolders& folders);

// A copy of the instrument `symbol` names in `catalog`, or nothing. Uses the
// catalog's lookup tables; gives what classify_catalog_symbol_scan gives.
std::optional<CatalogInstrument> classify_catalog_symbol(const MarketCatalog& catalog, std::string_view symbol);

// The same resolution by linear scans over `instruments` in their order
// ("first" is first in that order). The reference for the indexed form.
std::optional<CatalogInstrument> classify_catalog_symbol_scan(std::span<const CatalogInstrument> instruments,
                                                              std::string_view symbol);

// The first instrument whose kind and symbol equal `kind` and `symbol` and
// whose exchange normalizes to `exchange` (all byte for byte), or nothing.
std::optional<CatalogInstrument> find_catalog_instrument(std::span<const CatalogInstrument> instruments,
                                                         std::string_view kind, std::string_view symbol,
                                                         std::string_view exchange);

}  // namespace orv::market
