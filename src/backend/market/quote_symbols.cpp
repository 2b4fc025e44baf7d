/*
 * Turns the query text of a quotes request into symbols and a priority, and classifies single
 * symbols by text and, where given, by catalog. The tests each trim and fold case for themselves,
 * so callers pass symbols as the client wrote them. Catalog knowledge comes first; the prefix and
 * code rules stand in when there is no catalog or it gives no matching kind.
 */
#include "backend/market/quote_symbols.hpp"

#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/user_data/symbol_key.hpp"

namespace orv::market {

http::Extracted<QuotesQuery> read_quotes_query(std::string_view raw) {
  // The results are taken by position below, so this order must match the member order of
  // QuotesQuery.
  static constexpr std::string_view kKeys[] = {"symbols", "priority", "orv_priority"};
  auto fields = http::read_query_fields(raw, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return QuotesQuery{std::move((*fields)[0]), std::move((*fields)[1]), std::move((*fields)[2])};
}

std::vector<std::string> quote_symbol_list(const std::optional<std::string>& symbols) {
  std::vector<std::string> out;
  if (!symbols) return out;
  std::string_view rest = *symbols;
  // The last piece has no comma: substr with npos takes all that is left, and the loop ends after
  // adding it. "a,,b" gives "a" and "b".
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string quote_priority(const QuotesQuery& query) {
  // Presence decides, not content: an `orv_priority` that is present but empty still hides
  // `priority`.
  if (query.orv_priority) return ascii_lower(*query.orv_priority);
  if (query.priority) return ascii_lower(*query.priority);
  return "normal";
}

bool is_background_quote_priority(std::string_view priority) {
  for (std::string_view p : {"bg", "background", "watchlist", "watchlist_visible", "watchlist_prefetch"})
    if (priority == p) return true;
  return false;
}

bool is_cn_futures_symbol(std::string_view symbol) {
  std::string u = ascii_upper(trim_white_space(symbol));
  std::string_view s = u;
  if (s.starts_with("FUTURE:")) s.remove_prefix(7);
  // The first colon must follow a four-letter exchange, and six characters leave room for one
  // after it. "FUTURE:XSGE:RB2501" is cut to "XSGE:RB2501" and passes; "XSGE:" has five characters
  // and fails.
  if (s.find(':') != 4 || s.size() < 6) return false;
  std::string_view exchange = s.substr(0, 4);
  for (std::string_view x : {"CCFX", "XSGE", "XDCE", "XZCE", "XINE", "XGFE"})
    if (exchange == x) return true;
  return false;
}

bool is_hk_index_future_symbol(std::string_view symbol) {
  auto key = user_data::canonical_symbol_key(symbol);
  return key && (*key == "future:HKEX:HSI0" || *key == "future:HKEX:MHI0");
}

bool is_live_quote_symbol(const MarketCatalog* catalog, std::string_view symbol) {
  if (catalog) {
    // A catalog match of another kind does not end the test; the text rules below still apply.
    auto instrument = classify_catalog_symbol(*catalog, symbol);
    if (instrument && (instrument->kind == "etf" || instrument->kind == "fund" || instrument->kind == "index"))
      return true;
  }
  if (is_cn_futures_symbol(symbol)) return true;
  const std::string u = ascii_upper(trim_white_space(symbol));
  const std::string c = six_digit_code(u);
  auto begins = [&](std::initializer_list<std::string_view> prefixes, const std::string& text) {
    for (std::string_view p : prefixes)
      if (text.starts_with(p)) return true;
    return false;
  };
  // The market prefix is required here because the digits alone do not mark an index: a bare
  // "000001" fails this test and the ones after it.
  if (begins({"SH.", "SH:", "SSE:"}, u) && c.starts_with("000")) return true;
  if (begins({"SZ.", "SZ:", "SZSE:"}, u) && c.starts_with("399")) return true;
  return begins({"159", "51", "52", "56", "588", "589"}, c);
}

std::string quote_lookup_code(const MarketCatalog* catalog, std::string_view symbol) {
  const std::string u = ascii_upper(trim_white_space(symbol));
  // Only text with a market mark may resolve to a catalog index, so a bare "000001" keeps its
  // plain code even when the catalog is present.
  const bool index_like = u.find_first_of(":.") != std::string::npos || u.starts_with("SH") ||
                          u.starts_with("SZ") || u.starts_with("SSE");
  if (index_like && catalog) {
    auto instrument = classify_catalog_symbol(*catalog, symbol);
    if (instrument && instrument->kind == "index") return instrument->symbol;
  }
  return six_digit_code(u);
}

std::string form_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  // Bytes are read as unsigned so that the shift gives a table index from 0 to 15: byte 0xC3
  // becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orv::market
