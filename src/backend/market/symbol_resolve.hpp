// Symbol resolve and the symbol table of the chart's UDF datafeed, answered
// from the market catalog: the resolve description of one instrument, the
// symbol rows that the symbol table and the search results are made of, and
// the logo addresses those rows carry.
//
// Replies are written straight into one text (members in byte order of their
// names), with no JSON tree in between. Everything here is pure over the
// catalog it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_packages/index_authority.hpp"
#include "backend/market_packages/market_catalog.hpp"

namespace orv::market {

// At most this many rows in the symbol table.
inline constexpr std::size_t kSymbolInfoRowLimit = 10'000;

// True when the symbol has more than three bytes and begins with "TDX." and
// the source has at least ten and begins with "tdx_board:" (exact bytes).
bool is_tdx_board(const CatalogInstrument& instrument);

// "/market/exchange-logos/<X>" for the trimmed, ASCII upper-cased exchange X
// of SH, SZ, BJ, ZZ, GZ; none for anything else.
std::optional<std::string> exchange_logo_url(std::string_view exchange);

// Zero or one logo address: "/market/logos/<code>" (plus "?cache_only=1" when
// `cache_only`) for a stock or fund (the code after the symbol's last "."),
// else the exchange logo when there is one, else none.
std::vector<std::string> instrument_logo_urls(const CatalogInstrument& instrument, bool cache_only);

// Appends the symbol row of `instrument` (logos with cache-only on). A
// `search_row` names a TDX board's type "sector"; the symbol table keeps it.
void append_symbol_row(std::string& out, const CatalogInstrument& instrument, bool search_row);

// {"symbols":[...]}: the rows of the first kSymbolInfoRowLimit instruments in
// catalog order.
std::string symbol_info_text(const MarketCatalog& catalog);

// 1000 for a fund; for an index by its symbol prefix and source (GZ. 10000,
// SZ. of tdx_exhq 10000, ZZ./SZ. 1000, SH. of tdx_exhq 1000, else 100); else 100.
unsigned resolve_pricescale(const CatalogInstrument& instrument);

// "exhq_index" for a tdx_exhq instrument of `sector_indices` (the set of
// industry and theme indices of the ExHQ catalog), else "tdx_board" for a TDX
// board, else none. The one-argument form reads the program's own set.
std::optional<std::string_view> history_scope(const CatalogInstrument& instrument,
                                              const SectorIndexSet& sector_indices);
std::optional<std::string_view> history_scope(const CatalogInstrument& instrument);

// Stock, index or fund of exactly SH, SZ or BJ; or an index of ZZ, GZ or TDX.
bool supported_market_profile(const CatalogInstrument& instrument);

// The UDF resolve description of `instrument` (no check of its profile).
std::string symbol_resolve_text(const CatalogInstrument& instrument);

// A JSON reply of the symbol routes: its status and body.
struct SymbolReply {
  unsigned status = 200;
  std::string body;
};

// The resolve reply for the symbol text: 200 with the description, 404
// "unknown_symbol" when no instrument matches, 422 "unsupported_market_profile"
// outside the supported profiles.
SymbolReply resolve_symbol_reply(const MarketCatalog& catalog, std::string_view symbol);

// {"detail":<detail>,"errmsg":"market_catalog_unavailable","s":"error"}, status 503.
SymbolReply catalog_unavailable_reply(std::string_view detail);

}  // namespace orv::market
