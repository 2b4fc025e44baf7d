#include "backend/market_packages/catalog_queries.hpp"

#include <algorithm>
#include <string>

#include "backend/market_packages/symbol_normalization.hpp"

namespace orv::market {
namespace {

// The three lookups of the resolution, over either the lookup tables of a
// catalog or plain scans of a list.
struct TableLookup {
  const MarketCatalog& catalog;
  std::span<const CatalogInstrument> with_symbol(std::string_view s) const { return catalog.with_symbol(s); }
  const CatalogInstrument* first_symbol(std::string_view s) const {
    auto run = catalog.with_symbol(s);
    return run.empty() ? nullptr : &run.front();
  }
  const CatalogInstrument* first_alias(std::string_view a) const { return catalog.first_with_alias(a); }
  const CatalogInstrument* unique_index_code(std::string_view c) const { return catalog.unique_index_with_code(c); }
};

struct ScanLookup {
  std::span<const CatalogInstrument> rows;
  std::span<const CatalogInstrument> with_symbol(std::string_view) const { return rows; }
  const CatalogInstrument* first_symbol(std::string_view s) const {
    for (const auto& r : rows) if (r.symbol == s) return &r;
    return nullptr;
  }
  const CatalogInstrument* first_alias(std::string_view a) const {
    for (const auto& r : rows)
      if (std::find(r.search_aliases.begin(), r.search_aliases.end(), a) != r.search_aliases.end()) return &r;
    return nullptr;
  }
  const CatalogInstrument* unique_index_code(std::string_view c) const {
    const CatalogInstrument* found = nullptr;
    for (const auto& r : rows) {
      if (r.kind != "index") continue;
      auto point = r.symbol.rfind('.');
      if (point == std::string::npos || std::string_view(r.symbol).substr(point + 1) != c) continue;
      if (found) return nullptr;
      found = &r;
    }
    return found;
  }
};

const CatalogInstrument* find_in(std::span<const CatalogInstrument> rows, std::string_view kind,
                                 std::string_view symbol, std::string_view exchange) {
  for (const auto& r : rows) {
    if (r.kind != kind || r.symbol != symbol) continue;
    auto e = normalize_exchange(r.exchange);
    if (e && *e == exchange) return &r;
  }
  return nullptr;
}

std::optional<CatalogInstrument> copy_of(const CatalogInstrument* r) {
  if (!r) return std::nullopt;
  return *r;
}

template <class Lookup>
std::optional<CatalogInstrument> classify(const Lookup& lookup, std::string_view text) {
  if (std::count(text.begin(), text.end(), ':') == 2) {
    std::string_view t = trim_white_space(text);
    auto c1 = t.find(':');
    auto c2 = t.find(':', c1 + 1);
    auto exchange = normalize_exchange(t.substr(c1 + 1, c2 - c1 - 1));
    if (!exchange) return std::nullopt;
    std::string code = ascii_upper(trim_white_space(t.substr(c2 + 1)));
    if (code.empty()) return std::nullopt;
    std::string k = ascii_lower(trim_white_space(t.substr(0, c1)));
    std::string_view kind = k == "equity" ? "stock" : k == "index" ? "index" : k == "fund" ? "fund" : "";
    if (kind.empty()) return std::nullopt;
    bool qualified = kind == "index" || *exchange == "ZZ" || *exchange == "GZ" || *exchange == "TDX";
    std::string target = qualified ? std::string(*exchange) + "." + code : code;
    return copy_of(find_in(lookup.with_symbol(target), kind, target, *exchange));
  }

  std::string canonical = canonical_index_symbol(text);
  std::string bare = bare_symbol_code(text);
  std::string upper = ascii_upper(trim_white_space(text));
  bool provider = false;
  for (std::string_view p : {"CSI:", "CSI.", "CNI:", "CNI.", "ZZ:", "ZZ.", "GZ:", "GZ."})
    provider = provider || upper.starts_with(p);
  if (provider || bare != canonical) {
    if (auto* hit = lookup.first_symbol(bare)) return *hit;
    if (provider) {
      auto cut = upper.rfind(':');
      if (cut == std::string::npos) cut = upper.rfind('.');
      std::string tail = upper.substr(cut + 1);
      bool csi = upper.starts_with("CSI") || upper.starts_with("ZZ");
      return copy_of(lookup.first_alias((csi ? "CSI:" : "CNI:") + tail));
    }
  }
  if (auto* hit = lookup.first_symbol(canonical)) return *hit;
  if (canonical.find_first_of(".:") != std::string::npos) return std::nullopt;
  return copy_of(lookup.unique_index_code(canonical));
}

}  // namespace

Result<MarketCatalogSlot::Handle> current_market_catalog(const MarketDataFolders& folders) {
  return market_catalog_slot().current(folders);
}

std::optional<CatalogInstrument> classify_catalog_symbol(const MarketCatalog& catalog, std::string_view symbol) {
  return classify(TableLookup{catalog}, symbol);
}

std::optional<CatalogInstrument> classify_catalog_symbol_scan(std::span<const CatalogInstrument> instruments,
                                                              std::string_view symbol) {
  return classify(ScanLookup{instruments}, symbol);
}

std::optional<CatalogInstrument> find_catalog_instrument(std::span<const CatalogInstrument> instruments,
                                                         std::string_view kind, std::string_view symbol,
                                                         std::string_view exchange) {
  return copy_of(find_in(instruments, kind, symbol, exchange));
}

}  // namespace orv::market
