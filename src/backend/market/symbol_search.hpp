// Symbol search of the chart's UDF datafeed over the market catalog: a kind
// filter, a category filter, a substring match of the normalised query on the
// instrument's symbol, names and aliases, the popular-index and named
// shortcuts, and paging. Apart from the shortcuts, matches come in catalog
// order; there is no ranking.
//
// A search runs over a SymbolSearchIndex built once per catalog handle (a
// catalog never changes once installed): the normalised texts, the TDX board
// test and the categories of every instrument. Its matches, their order and
// `symbols_remaining` are those of the plain per-request scan, which stays
// here as symbol_search_scan_text for tests and benchmarks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/market_packages/market_catalog.hpp"

namespace orv::market {

// The query of GET /search; absent members are none.
struct SymbolSearchQuery {
  std::optional<std::string> query, type, exchange;
  std::optional<std::uint64_t> limit, start;
  std::optional<std::uint8_t> paginated;
};

// Reads the raw query string: `query`, `type`, `exchange` as texts, `limit` and
// `start` as unsigned 64-bit decimals, `paginated` as 0..255. Other keys are
// ignored. Fails with the reader's detail ("duplicate field `limit`",
// "invalid digit found in string", "number too large to fit in target type",
// "cannot parse integer from empty string").
std::expected<SymbolSearchQuery, std::string> read_symbol_search_query(std::string_view raw);

// False when the request answers [] at once (not paged, and `query`, `type`
// and `exchange` all absent or blank): no catalog is read then.
bool search_needs_catalog(const SymbolSearchQuery& query);

// The kind filter for the normalised type text T ("" passes all; "index" a
// non-board index; "sector" a TDX board; "etf"/"fund" a fund; "stock" a stock;
// anything else nothing).
bool matches_search_type(const CatalogInstrument& instrument, std::string_view type);

// The category filter for a trimmed, upper-cased category id ("" passes).
bool matches_search_category(const CatalogInstrument& instrument, std::string_view category_id);

enum class SearchRuleGroup : std::uint8_t { index, etf };

// The category of the first rule of `group` that hits the instrument's symbol
// or trimmed name, else `fallback`.
std::string_view rules_category(const CatalogInstrument& instrument, SearchRuleGroup group,
                                std::string_view fallback);

// rules_category under the ETF rules with "STOCK" (a non-empty trimmed name)
// or "OTHER" (an empty one) as the fallback.
std::string_view etf_category(const CatalogInstrument& instrument);

// The category id of the request's `exchange` for the normalised type: a
// display name of that type's categories becomes its id, ASCII upper-cased,
// kept only with the type's id prefix; else "".
std::string search_category_id(std::string_view exchange, std::string_view type);

class SymbolSearchIndex;

// The index of `catalog`, built on the first search of that handle and kept
// until a search comes with another one. Thread-safe.
std::shared_ptr<const SymbolSearchIndex> symbol_search_index(const std::shared_ptr<const MarketCatalog>& catalog);

// The reply body for a query that needs the catalog: a JSON array of search
// rows, or {"symbols":[...],"symbols_remaining":N} when paged. `index` must be
// the index of `catalog`.
std::string symbol_search_text(const MarketCatalog& catalog, const SymbolSearchIndex& index,
                               const SymbolSearchQuery& query);

// The same result by a plain scan that normalises every text per request.
std::string symbol_search_scan_text(const MarketCatalog& catalog, const SymbolSearchQuery& query);

}  // namespace orv::market
