// The market catalog: the process-wide, validated, immutable list of mainland
// A-share instruments (stocks, indices and funds of SH, SZ and BJ, the CSI and
// CNI index families and the TDX board indices) that symbol search, symbol
// resolution, history routing and the indicator routes read.
//
// A catalog is assembled from files only (the universe file of the market data
// cache, the built-in index rows, the ExHQ and TDX board index catalogs and the
// TDX universe copy), checked against the installed one, and swapped in whole.
// Readers hold a shared snapshot; a swap never changes a catalog someone holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace orv::market {

// One instrument of the catalog. Every text is owned UTF-8.
struct CatalogInstrument {
  std::string symbol;                       // catalog key, never empty ("600000", "SH.000300")
  std::string name;                         // display name; the symbol when the source has none
  std::vector<std::string> search_aliases;  // trimmed, in source order
  std::string exchange;                     // "SH", "SZ", "BJ", "ZZ", "GZ", "TDX", or "A"
  std::string full_name;                    // exchange ":" code ("SH:000001")
  std::string kind;                         // "stock", "index" or "fund"
  std::string source;                       // provenance tag; empty when absent
  std::optional<std::string> list_date;     // listing date as the source writes it

  bool operator==(const CatalogInstrument&) const = default;
};

// The two folders the catalog reads: the application data folder (market data
// cache under runtime/market_data_cache/) and the resource folder (shipped
// copies and backend/data/ index catalogs).
struct MarketDataFolders {
  std::filesystem::path app_data_dir;
  std::filesystem::path resource_dir;
};

// An installed catalog: the instruments ordered by symbol (byte-wise, stable),
// plus lookup tables over them so that classification answers in a few hash or
// binary-search steps with the same result as a linear scan in catalog order.
// Immutable once built.
class MarketCatalog {
 public:
  // Takes any list of instruments and sorts it by symbol (stable).
  explicit MarketCatalog(std::vector<CatalogInstrument> instruments);
  MarketCatalog(const MarketCatalog&) = delete;
  MarketCatalog& operator=(const MarketCatalog&) = delete;

  const std::vector<CatalogInstrument>& instruments() const { return instruments_; }
  std::size_t stock_count() const { return stock_count_; }

  // The instruments whose symbol equals `symbol`, in catalog order (a
  // contiguous run, since the list is sorted); empty when there is none.
  std::span<const CatalogInstrument> with_symbol(std::string_view symbol) const;
  // The first instrument one of whose aliases equals `alias` exactly, or null.
  const CatalogInstrument* first_with_alias(std::string_view alias) const;
  // The one index instrument whose symbol has a point and ends in "." `code`;
  // null when none or several do.
  const CatalogInstrument* unique_index_with_code(std::string_view code) const;

 private:
  struct CodeHit {
    std::uint32_t position;
    std::uint32_t count;
  };
  std::vector<CatalogInstrument> instruments_;
  std::size_t stock_count_ = 0;
  std::unordered_map<std::string_view, std::uint32_t> alias_first_;
  std::unordered_map<std::string_view, CodeHit> index_code_;
};

// Number of rows whose kind is "stock".
std::size_t catalog_stock_count(std::span<const CatalogInstrument> rows);

// The search key of a text: trimmed, ASCII upper-cased, keeping only ASCII
// digits, ASCII letters and CJK unified ideographs U+4E00..U+9FFF. Pure.
std::string normalize_search_text(std::string_view text);

// The seven built-in index rows that a universe without index rows receives.
std::vector<CatalogInstrument> builtin_index_rows();

// Assembles a candidate from the files under `folders`, sorted by symbol.
// Reads files only, takes no lock. Fails with the first reader's or builder's
// message ("market package missing: ...", "TDX board catalog invalid: ...").
Result<std::vector<CatalogInstrument>> market_catalog_load(const MarketDataFolders& folders);

// Guards a candidate against the installed rows (none on a cold start): some
// stock rows, at least 4000 on a cold start, stock rows of SH, SZ and BJ, and
// no shrink below 90 % of the installed stock count. Pure.
Result<void> market_catalog_candidate_check(
    const std::optional<std::span<const CatalogInstrument>>& installed,
    std::span<const CatalogInstrument> candidate);

// Whether a failure of MarketCatalogSlot::current() or reload() only says
// that no universe file exists yet (a fresh data folder): the callers that
// build the first catalog or refresh its packages take it as "no catalog
// installed". Any other failure is not.
bool no_catalog_installable_yet(const Error& error);

// A reader-writer slot holding the installed catalog. The process has one
// (market_catalog_slot()); tests make their own.
class MarketCatalogSlot {
 public:
  using Handle = std::shared_ptr<const MarketCatalog>;

  // The installed catalog; on first use loads and cold-start checks one and
  // installs it unless another caller installed one meanwhile. A failure leaves
  // the slot empty and returns the load's or the check's message; it is logged
  // once and given again without reading the files while none of them changed
  // (catalog_inputs_identity).
  Result<Handle> current(const MarketDataFolders& folders);
  // Loads, guards and swaps; returns the installed catalog's stock count. A
  // failure leaves the installed catalog in place.
  Result<std::size_t> reload(const MarketDataFolders& folders);
  // Guards `candidate` against the installed catalog and swaps it in; the
  // last two steps of reload().
  Result<std::size_t> install(std::vector<CatalogInstrument> candidate);
  // The installed catalog without loading; null when empty.
  Result<Handle> peek() const;
  // Empties the slot, so that the next reader loads from files again (tests
  // that share the process-wide slot start each from a cold start).
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  Handle installed_;
  bool poisoned_ = false;  // set when a writer fails abnormally under the lock
  // The last failed first load and the identity of the files it read.
  std::optional<std::string> failed_identity_;
  Error failed_error_;
};

// The identity of every file a catalog load reads (device, inode, size and
// modification time of each, or its absence), as one text: equal texts mean
// that a load would read the same bytes again.
std::string catalog_inputs_identity(const MarketDataFolders& folders);

// The process-wide slot, created on first use.
MarketCatalogSlot& market_catalog_slot();

// reload() on the process-wide slot.
Result<std::size_t> reload_market_catalog(const MarketDataFolders& folders);

}  // namespace orv::market
