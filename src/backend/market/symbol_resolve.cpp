/*
 * Turns catalog instruments into the JSON text of the resolve description, the symbol table and
 * the rows that search prints. Each member writer leaves a comma behind it, and the function that
 * opened the object overwrites the last comma with the closing brace, so members can be added or
 * dropped without tracking which comes first. A resolve request is classified, then checked
 * against the supported profiles, and only then described. The functions keep no state of their
 * own and read the instrument by reference.
 */
#include "backend/market/symbol_resolve.hpp"

#include <algorithm>

#include "backend/market_data/json_members.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/index_authority.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_value.hpp"

namespace orv::market {
namespace {

// Appends "name": and the string value.
void resolve_raw_member(std::string& out, std::string_view name, std::string_view raw) {
  // raw goes out with no quotes and no escaping, so it must already be JSON, such as true, 100 or
  // null.
  out += '"';
  out += name;
  out += "\":";
  out += raw;
  out += ',';
}

// An exchange without a logo still gets the member, as null, so the key is there in each row and
// description.
void resolve_exchange_logo(std::string& out, const CatalogInstrument& instrument) {
  auto exchange_logo = exchange_logo_url(instrument.exchange);
  if (exchange_logo) market_data::append_text_member(out, "exchange_logo", *exchange_logo);
  else resolve_raw_member(out, "exchange_logo", "null");
}

void resolve_logo_list(std::string& out, const CatalogInstrument& instrument, bool cache_only) {
  out += "\"logo_urls\":[";
  auto urls = instrument_logo_urls(instrument, cache_only);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ',';
    cme::append_json_string(out, urls[i]);
  }
  out += "],";
}

std::string_view code_after_last_point(std::string_view symbol) {
  auto dot = symbol.rfind('.');
  // SH.600000 gives 600000, and 600000 without a point is returned whole. The view points into the
  // caller's text and must not outlive it.
  return dot == std::string_view::npos ? symbol : symbol.substr(dot + 1);
}

std::string resolve_error_body(std::string_view errmsg) {
  std::string out = "{\"errmsg\":";
  cme::append_json_string(out, errmsg);
  out += ",\"s\":\"error\"}";
  return out;
}

}  // namespace

bool is_tdx_board(const CatalogInstrument& instrument) {
  return instrument.symbol.size() > 3 && instrument.symbol.starts_with("TDX.") && instrument.source.size() >= 10 &&
         instrument.source.starts_with("tdx_board:");
}

std::optional<std::string> exchange_logo_url(std::string_view exchange) {
  // Trimming and upper-casing come before a comparison of the whole text, so " gz " finds GZ while
  // SHA finds nothing.
  std::string x = ascii_upper(trim_white_space(exchange));
  for (std::string_view known : {"SH", "SZ", "BJ", "ZZ", "GZ"})
    if (x == known) return "/market/exchange-logos/" + x;
  return std::nullopt;
}

std::vector<std::string> instrument_logo_urls(const CatalogInstrument& instrument, bool cache_only) {
  // The kind decides before the exchange does: a stock on an exchange with no logo still gets a
  // code logo, while an index gets at most its exchange's.
  if (instrument.kind == "stock" || instrument.kind == "fund") {
    std::string url = "/market/logos/";
    url += code_after_last_point(instrument.symbol);
    if (cache_only) url += "?cache_only=1";
    return {std::move(url)};
  }
  if (auto logo = exchange_logo_url(instrument.exchange)) return {std::move(*logo)};
  return {};
}

void append_symbol_row(std::string& out, const CatalogInstrument& instrument, bool search_row) {
  out += '{';
  market_data::append_text_member(out, "description", instrument.name);
  market_data::append_text_member(out, "exchange", instrument.exchange);
  resolve_exchange_logo(out, instrument);
  market_data::append_text_member(out, "full_name", instrument.full_name);
  resolve_logo_list(out, instrument, true);
  market_data::append_text_member(out, "symbol", instrument.symbol);
  market_data::append_text_member(out, "ticker", instrument.symbol);
  market_data::append_text_member(out, "type", search_row && is_tdx_board(instrument) ? std::string_view("sector")
                                  : std::string_view(instrument.kind));
  // Replaces the comma left by the type member, so whatever is written last must end in one.
  out.back() = '}';
}

std::string symbol_info_text(const MarketCatalog& catalog) {
  const auto& rows = catalog.instruments();
  const std::size_t n = std::min(rows.size(), kSymbolInfoRowLimit);
  std::string out;
  // 260 bytes a row is only a first guess at the size: 10,000 rows reserve 2,600,016 bytes, and
  // longer rows make the string grow.
  out.reserve(n * 260 + 16);
  out += "{\"symbols\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_symbol_row(out, rows[i], false);
  }
  out += "]}";
  return out;
}

unsigned resolve_pricescale(const CatalogInstrument& instrument) {
  if (instrument.kind == "fund") return 1000;
  if (instrument.kind != "index") return 100;
  const std::string s = ascii_upper(trim_white_space(instrument.symbol));
  const bool exhq = instrument.source == "tdx_exhq";
  if (s.size() < 3) return 100;
  if (s.starts_with("GZ.")) return 10000;
  // Has to stand before the general SZ. test below: SZ.399001 from tdx_exhq gets 10000 here, while
  // from another source it falls through to 1000.
  if (exhq && s.starts_with("SZ.")) return 10000;
  if (s.starts_with("ZZ.") || s.starts_with("SZ.")) return 1000;
  if (exhq && s.starts_with("SH.")) return 1000;
  return 100;
}

std::optional<std::string_view> history_scope(const CatalogInstrument& instrument,
                                              const SectorIndexSet& sector_indices) {
  // Both answers are literals, so the returned view stays valid after the instrument is gone. The
  // symbol is looked up exactly as the instrument spells it.
  if (instrument.source == "tdx_exhq" && sector_indices.contains(instrument.symbol)) return "exhq_index";
  if (is_tdx_board(instrument)) return "tdx_board";
  return std::nullopt;
}

std::optional<std::string_view> history_scope(const CatalogInstrument& instrument) {
  return history_scope(instrument, builtin_sector_index_symbols());
}

// The exchange is compared as it stands, without the trimming and upper-casing of
// exchange_logo_url: a stock of "sh" has an exchange logo but is not supported.
bool supported_market_profile(const CatalogInstrument& instrument) {
  const std::string& k = instrument.kind;
  const std::string& x = instrument.exchange;
  if ((k == "stock" || k == "index" || k == "fund") && (x == "SH" || x == "SZ" || x == "BJ")) return true;
  return k == "index" && (x == "ZZ" || x == "GZ" || x == "TDX");
}

std::string symbol_resolve_text(const CatalogInstrument& instrument) {
  std::string out = "{";
  market_data::append_text_member(out, "data_status", "streaming");
  market_data::append_text_member(out, "description", instrument.name);
  // The hyphen sorts before the underscore in ASCII, which is why these two members come ahead of
  // exchange_logo.
  market_data::append_text_member(out, "exchange-listed", instrument.exchange);
  market_data::append_text_member(out, "exchange-traded", instrument.exchange);
  resolve_exchange_logo(out, instrument);
  market_data::append_text_member(out, "format", "price");
  market_data::append_text_member(out, "full_name", instrument.full_name);
  resolve_raw_member(out, "has_daily", "true");
  resolve_raw_member(out, "has_intraday", "true");
  resolve_raw_member(out, "has_no_volume", "false");
  resolve_raw_member(out, "has_weekly_and_monthly", "true");
  // Without a scope the whole member is left out, not written as null.
  if (auto scope = history_scope(instrument)) {
    out += "\"library_custom_fields\":{\"orvanta_history_scope\":";
    cme::append_json_string(out, *scope);
    out += "},";
  }
  resolve_logo_list(out, instrument, false);
  resolve_raw_member(out, "minmov", "1");
  resolve_raw_member(out, "minmov2", "0");
  market_data::append_text_member(out, "name", instrument.symbol);
  resolve_raw_member(out, "pointvalue", "1");
  resolve_raw_member(out, "pricescale", std::to_string(resolve_pricescale(instrument)));
  market_data::append_text_member(out, "session", "0915-0926,0930-1131,1300-1501");
  market_data::append_text_member(out, "ticker", instrument.symbol);
  market_data::append_text_member(out, "timezone", "Asia/Shanghai");
  market_data::append_text_member(out, "type", instrument.kind);
  market_data::append_text_member(out, "visible_plots_set", "ohlcv");
  resolve_raw_member(out, "volume_precision", "0");
  out.back() = '}';
  return out;
}

SymbolReply resolve_symbol_reply(const MarketCatalog& catalog, std::string_view symbol) {
  auto instrument = classify_catalog_symbol(catalog, symbol);
  if (!instrument) return {404, resolve_error_body("unknown_symbol")};
  if (!supported_market_profile(*instrument)) return {422, resolve_error_body("unsupported_market_profile")};
  return {200, symbol_resolve_text(*instrument)};
}

SymbolReply catalog_unavailable_reply(std::string_view detail) {
  std::string out = "{\"detail\":";
  cme::append_json_string(out, detail);
  out += ",\"errmsg\":\"market_catalog_unavailable\",\"s\":\"error\"}";
  return {503, std::move(out)};
}

}  // namespace orv::market
