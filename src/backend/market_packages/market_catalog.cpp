#include "backend/market_packages/market_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <unordered_set>

#include "backend/core/runtime_env.hpp"
#include "backend/market_packages/market_universe.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/utf8.hpp"

namespace orv::market {
namespace {

constexpr std::size_t kColdStartMinimum = 4000;
constexpr std::size_t kBoardCatalogMinimum = 900;

bool symbol_less(const CatalogInstrument& a, const CatalogInstrument& b) { return a.symbol < b.symbol; }

// std::stable_sort by symbol, moving each instrument once: the order is
// found over indices, whose moves are cheap where an instrument's are not.
void stable_sort_by_symbol(std::vector<CatalogInstrument>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(), symbol_less)) return;
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows[a].symbol < rows[b].symbol; });
  std::vector<CatalogInstrument> sorted;
  sorted.reserve(rows.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// The TDX board catalog step of the load: validated rows with new symbols are appended.
Result<void> merge_board_catalog(const std::filesystem::path& resource_dir,
                                 std::vector<CatalogInstrument>& rows) {
  auto path = resource_dir / "backend" / "data" / "tdx_board_index_catalog.json";
  auto pkg = read_optional_package_file(path);
  if (!pkg) return std::unexpected(pkg.error());
  if (!*pkg) return {};
  auto built = market_universe_build((*pkg)->selected_rows());
  if (!built) return std::unexpected(built.error());
  bool valid = built->size() >= kBoardCatalogMinimum;
  for (const auto& inst : *built)
    valid = valid && inst.symbol.starts_with("TDX.") && inst.source.starts_with("tdx_board:");
  if (!valid)
    return fail("board_catalog_invalid", "TDX board catalog invalid: rows=" + std::to_string(built->size()) +
                                             " path=" + path.string());
  std::unordered_set<std::string> symbols;
  symbols.reserve(rows.size() + built->size());
  for (const auto& r : rows) symbols.insert(r.symbol);
  for (auto& inst : *built)
    if (symbols.insert(inst.symbol).second) rows.push_back(std::move(inst));
  return {};
}

// The TDX universe step of the load: aliases for matching rows from every readable
// candidate; new rows only from the first merged one. Never fails.
void merge_tdx_universe(const MarketDataFolders& folders, std::vector<CatalogInstrument>& rows) {
  bool merged_one = false;
  for (const auto& path : market_package_candidate_paths(folders, "market-universe-tdx.json.gz")) {
    auto built = read_gz_universe_file(path);
    if (!built) continue;
    std::unordered_map<std::string, std::size_t> by_symbol;
    by_symbol.reserve(rows.size() + built->size());
    for (std::size_t i = 0; i < rows.size(); ++i) by_symbol.try_emplace(rows[i].symbol, i);
    for (auto& tdx : *built) {
      auto hit = by_symbol.find(tdx.symbol);
      if (hit == by_symbol.end()) {
        if (merged_one) continue;
        by_symbol.emplace(tdx.symbol, rows.size());
        rows.push_back(std::move(tdx));
        continue;
      }
      CatalogInstrument& present = rows[hit->second];
      if (present.exchange != tdx.exchange || present.kind != tdx.kind) continue;
      std::unordered_set<std::string> keys;
      for (const auto& a : present.search_aliases) keys.insert(normalize_search_text(a));
      for (auto& alias : tdx.search_aliases) {
        std::string key = normalize_search_text(alias);
        if (!key.empty() && keys.insert(std::move(key)).second) present.search_aliases.push_back(std::move(alias));
      }
    }
    merged_one = true;
  }
}

}  // namespace

MarketCatalog::MarketCatalog(std::vector<CatalogInstrument> instruments) : instruments_(std::move(instruments)) {
  stable_sort_by_symbol(instruments_);
  stock_count_ = catalog_stock_count(instruments_);
  for (std::uint32_t i = 0; i < instruments_.size(); ++i) {
    const CatalogInstrument& inst = instruments_[i];
    for (const auto& alias : inst.search_aliases) alias_first_.try_emplace(alias, i);
    if (inst.kind != "index") continue;
    auto point = inst.symbol.rfind('.');
    if (point == std::string::npos) continue;
    std::string_view code = std::string_view(inst.symbol).substr(point + 1);
    auto [it, inserted] = index_code_.try_emplace(code, CodeHit{i, 1});
    if (!inserted) ++it->second.count;
  }
}

std::span<const CatalogInstrument> MarketCatalog::with_symbol(std::string_view symbol) const {
  auto lo = std::lower_bound(instruments_.begin(), instruments_.end(), symbol,
                             [](const CatalogInstrument& a, std::string_view s) { return a.symbol < s; });
  auto hi = lo;
  while (hi != instruments_.end() && hi->symbol == symbol) ++hi;
  return {lo, hi};
}

const CatalogInstrument* MarketCatalog::first_with_alias(std::string_view alias) const {
  auto it = alias_first_.find(alias);
  return it == alias_first_.end() ? nullptr : &instruments_[it->second];
}

const CatalogInstrument* MarketCatalog::unique_index_with_code(std::string_view code) const {
  auto it = index_code_.find(code);
  if (it == index_code_.end() || it->second.count != 1) return nullptr;
  return &instruments_[it->second.position];
}

std::size_t catalog_stock_count(std::span<const CatalogInstrument> rows) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const CatalogInstrument& r) { return r.kind == "stock"; }));
}

std::string normalize_search_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A whole sequence is kept or dropped; a broken one drops its lead byte
    // alone, so the text after it is still read.
    char32_t cp = 0;
    const std::size_t n = utf8_sequence_at(t, i, cp);
    if (n == 3 && cp >= 0x4E00 && cp <= 0x9FFF) out.append(t.substr(i, 3));
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::vector<CatalogInstrument> builtin_index_rows() {
  struct Row {
    const char* symbol;
    const char* name;
    const char* exchange;
    const char* list_date;
  };
  static constexpr Row kRows[] = {
      {"SH.000001", "上证指数", "SH", "19910715"}, {"SZ.399001", "深证成指", "SZ", "19950123"},
      {"SZ.399006", "创业板指", "SZ", "20100601"}, {"SH.000688", "科创50", "SH", "20200723"},
      {"SH.000300", "沪深300", "SH", "20050408"},  {"SH.000016", "上证50", "SH", "20040102"},
      {"SH.000905", "中证500", "SH", "20070115"},
  };
  std::vector<CatalogInstrument> out;
  for (const auto& r : kRows) {
    std::string symbol = r.symbol;
    out.push_back(CatalogInstrument{.symbol = symbol,
                                    .name = r.name,
                                    .search_aliases = {},
                                    .exchange = r.exchange,
                                    .full_name = std::string(r.exchange) + ":" + symbol.substr(3),
                                    .kind = "index",
                                    .source = "",
                                    .list_date = r.list_date});
  }
  return out;
}

Result<std::vector<CatalogInstrument>> market_catalog_load(const MarketDataFolders& folders) {
  auto candidates = market_package_candidate_paths(folders, "market-universe.json.gz");
  auto rows = read_market_universe_file(candidates);
  if (!rows) return std::unexpected(rows.error());
  if (std::none_of(rows->begin(), rows->end(), [](const auto& r) { return r.kind == "index"; })) {
    auto builtin = builtin_index_rows();
    rows->insert(rows->end(), std::make_move_iterator(builtin.begin()), std::make_move_iterator(builtin.end()));
  }
  if (auto merged = merge_exhq_index_catalog(folders.resource_dir, *rows); !merged)
    return std::unexpected(merged.error());
  if (auto merged = merge_board_catalog(folders.resource_dir, *rows); !merged)
    return std::unexpected(merged.error());
  merge_tdx_universe(folders, *rows);
  stable_sort_by_symbol(*rows);
  return rows;
}

Result<void> market_catalog_candidate_check(const std::optional<std::span<const CatalogInstrument>>& installed,
                                            std::span<const CatalogInstrument> candidate) {
  std::size_t count = catalog_stock_count(candidate);
  if (count == 0) return fail("market_catalog_candidate_rejected", "market catalog candidate has no stock rows");
  if (!installed && count < kColdStartMinimum)
    return fail("market_catalog_candidate_rejected", "market catalog cold-start candidate too small: candidate=" +
                                                         std::to_string(count) + " minimum=4000");
  for (std::string_view exchange : {"SH", "SZ", "BJ"}) {
    bool found = std::any_of(candidate.begin(), candidate.end(),
                             [&](const auto& r) { return r.kind == "stock" && r.exchange == exchange; });
    if (!found)
      return fail("market_catalog_candidate_rejected",
                  "market catalog candidate missing exchange: " + std::string(exchange));
  }
  if (installed) {
    std::size_t current = catalog_stock_count(*installed);
    if (current > 0 && static_cast<std::uint64_t>(count) * 100 < static_cast<std::uint64_t>(current) * 90)
      return fail("market_catalog_candidate_rejected", "market catalog candidate shrank too far: current=" +
                                                           std::to_string(current) +
                                                           " candidate=" + std::to_string(count));
  }
  return {};
}

bool no_catalog_installable_yet(const Error& error) { return error.code == "market_package_missing"; }

// --- The slot -------------------------------------------------------------------

Result<MarketCatalogSlot::Handle> MarketCatalogSlot::peek() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return fail("market_catalog_lock_poisoned", "market catalog read lock poisoned");
  return installed_;
}

void MarketCatalogSlot::clear() {
  std::unique_lock lock(mutex_);
  installed_.reset();
  poisoned_ = false;
  failed_identity_.reset();
}

std::string catalog_inputs_identity(const MarketDataFolders& folders) {
  std::vector<std::filesystem::path> inputs;
  for (const char* name : {"market-universe.json.gz", "market-universe-tdx.json.gz"}) {
    for (auto& path : market_package_candidate_paths(folders, name)) inputs.push_back(std::move(path));
  }
  inputs.push_back(folders.resource_dir / "backend" / "data" / "tdx_board_index_catalog.json");
  inputs.push_back(folders.resource_dir / "backend" / "data" / "tdx_exhq_index_catalog.json");
  std::string identity;
  for (const auto& path : inputs) {
    struct stat st {};
    identity += path.string();
    if (::stat(path.c_str(), &st) != 0) {
      identity += " -\n";
      continue;
    }
    identity += ' ' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) +
                ' ' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n';
  }
  return identity;
}

Result<MarketCatalogSlot::Handle> MarketCatalogSlot::current(const MarketDataFolders& folders) {
  auto present = peek();
  if (!present || *present) return present;
  // A load that failed is not done again on the same files: a universe file
  // that fails its check would otherwise be read and built at every lookup.
  std::string identity = catalog_inputs_identity(folders);
  {
    std::shared_lock lock(mutex_);
    if (failed_identity_ && *failed_identity_ == identity) return std::unexpected(failed_error_);
  }
  auto remember_failure = [&](Error error) -> Result<Handle> {
    std::unique_lock lock(mutex_);
    if (!failed_identity_ || *failed_identity_ != identity) {
      (void)launcher_log_append_in(folders.app_data_dir / "runtime",
                                   "market catalog load failed: " + error.message +
                                       "; not tried again until its files change");
    }
    failed_identity_ = identity;
    failed_error_ = error;
    return std::unexpected(std::move(error));
  };
  auto rows = market_catalog_load(folders);
  if (!rows) {
    // A fresh data folder has no universe yet: that is not a failure to remember.
    if (no_catalog_installable_yet(rows.error())) return std::unexpected(rows.error());
    return remember_failure(rows.error());
  }
  if (auto ok = market_catalog_candidate_check(std::nullopt, *rows); !ok) return remember_failure(ok.error());
  auto fresh = std::make_shared<const MarketCatalog>(std::move(*rows));
  std::unique_lock lock(mutex_);
  if (poisoned_) return fail("market_catalog_lock_poisoned", "market catalog write lock poisoned");
  if (!installed_) installed_ = std::move(fresh);
  failed_identity_.reset();
  return installed_;
}

Result<std::size_t> MarketCatalogSlot::install(std::vector<CatalogInstrument> candidate) {
  // Built outside the lock: sorting and indexing take the time of the load.
  auto fresh = std::make_shared<const MarketCatalog>(std::move(candidate));
  Handle previous;
  std::unique_lock lock(mutex_);
  if (poisoned_) return fail("market_catalog_lock_poisoned", "market catalog write lock poisoned");
  try {
    std::optional<std::span<const CatalogInstrument>> rows;
    if (installed_) rows = std::span<const CatalogInstrument>(installed_->instruments());
    if (auto ok = market_catalog_candidate_check(rows, fresh->instruments()); !ok)
      return std::unexpected(ok.error());
    previous = std::exchange(installed_, fresh);
  } catch (...) {
    poisoned_ = true;
    return fail("market_catalog_lock_poisoned", "market catalog write lock poisoned");
  }
  lock.unlock();
  return fresh->stock_count();  // `previous` is released here, outside the lock
}

Result<std::size_t> MarketCatalogSlot::reload(const MarketDataFolders& folders) {
  auto rows = market_catalog_load(folders);
  if (!rows) return std::unexpected(rows.error());
  return install(std::move(*rows));
}

MarketCatalogSlot& market_catalog_slot() {
  static MarketCatalogSlot slot;
  return slot;
}

Result<std::size_t> reload_market_catalog(const MarketDataFolders& folders) {
  return market_catalog_slot().reload(folders);
}

}  // namespace orv::market
