// The request side of GET /quotes: the query record, the symbol list and the
// priority, and the symbol tests that route each symbol to its source
// (mainland futures and indices, funds and ETFs to the sidecar's live quotes,
// HK index futures to the market router, the rest to the disk snapshot).
// Pure functions; the catalog is passed in (null: not available).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_packages/market_catalog.hpp"
#include "platform/http_extract.hpp"

namespace orv::market {

// The query of GET /quotes; each member optional, other keys ignored.
struct QuotesQuery {
  std::optional<std::string> symbols, priority, orv_priority;
};

// Reads the raw query (form-decoded); a known key given twice is refused with
// the 400 rejection "duplicate field `<key>`".
http::Extracted<QuotesQuery> read_quotes_query(std::string_view raw);

// The "symbols" text split at ",", each piece trimmed of Unicode white space,
// empty pieces dropped; order and repetitions kept.
std::vector<std::string> quote_symbol_list(const std::optional<std::string>& symbols);

// "orv_priority", else "priority", else "normal"; ASCII lower-cased.
std::string quote_priority(const QuotesQuery& query);

// Exactly "bg", "background", "watchlist", "watchlist_visible" or
// "watchlist_prefetch" (an already lower-cased priority).
bool is_background_quote_priority(std::string_view priority);

// Trimmed, upper-cased, an optional leading "FUTURE:" dropped: one of CCFX,
// XSGE, XDCE, XZCE, XINE, XGFE, a colon, and at least one more character.
bool is_cn_futures_symbol(std::string_view symbol);

// Whether the symbol's canonical key is future:HKEX:HSI0 or future:HKEX:MHI0.
bool is_hk_index_future_symbol(std::string_view symbol);

// Served by the sidecar's live quotes: an index or fund of the catalog, a
// mainland futures symbol, or by its prefix and six-digit code an SH 000 / SZ
// 399 index or an ETF code (159, 51, 52, 56, 588, 589).
bool is_live_quote_symbol(const MarketCatalog* catalog, std::string_view symbol);

// The snapshot key of a symbol: the catalog symbol of the index it names (when
// it has ":" or "." or begins with SH, SZ or SSE), else its six-digit code.
std::string quote_lookup_code(const MarketCatalog* catalog, std::string_view symbol);

// Form encoding of one component: ASCII letters, digits, "*", "-", ".", "_"
// kept, the blank as "+", every other byte as "%XX" (upper-case hex).
std::string form_encode_component(std::string_view text);

}  // namespace orv::market
