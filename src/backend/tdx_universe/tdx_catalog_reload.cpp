/*
 * Puts a new TDX universe on disk and reloads the catalog from it, undoing the write if the reload
 * fails. Security rows are merged with earlier metadata rows through an exchange-and-code key: the
 * securities decide which rows exist and their identity fields, while metadata supplies the rest.
 * A candidate catalog is built and checked in memory first, so a rejected universe never reaches
 * the disk. Only then are the old bytes kept, the new file written and the slot asked to reload.
 */
#include "backend/tdx_universe/tdx_catalog_reload.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/tdx_universe/tdx_universe_file.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::tdx {
namespace {

using market::TdxSecurityKind;
using market::UniverseRow;
using nlohmann::json;

// Matches the exact names that tdx_board_name returns, so the two must change together; any other
// text, even an empty one, gives "main_board".
std::string board_tag(std::string_view board) {
  if (board == "科创板") return "star_market";
  if (board == "创业板") return "chinext";
  if (board == "北交所") return "bse";
  return "main_board";
}

std::vector<UniverseRow> metadata_rows(const market::MarketDataFolders& folders) {
  auto cache = [](const std::filesystem::path& root, const char* name) {
    return root / "runtime" / "market_data_cache" / name;
  };
  // The order is the preference: the first file that can be read wins, even if it holds neither
  // rows nor data, and the later ones are then not consulted.
  for (const auto& path : {cache(folders.app_data_dir, "market-universe-metadata.json.gz"),
                           cache(folders.app_data_dir, "market-universe.json.gz"),
                           cache(folders.resource_dir, "market-universe.json.gz")}) {
    auto pkg = market::read_gz_package_file(path);
    if (!pkg) continue;
    if (pkg->rows) return std::move(*pkg->rows);
    if (pkg->data) return std::move(*pkg->data);
    return {};
  }
  return {};
}

}  // namespace

// Both sides of the merge must use this key. It keeps what follows the last dot, so "SH" with
// "SH.000001" and "sh" with "000001" both give "SH:000001".
std::string tdx_match_key(std::string_view exchange, std::string_view code) {
  auto point = code.rfind('.');
  std::string_view tail = point == std::string_view::npos ? code : code.substr(point + 1);
  return market::ascii_upper(market::trim_white_space(exchange)) + ":" +
         market::ascii_upper(market::trim_white_space(tail));
}

std::string tdx_board_name(const TdxSecurityRow& row) {
  const std::string& m = row.market;
  const std::string& c = row.code;
  if (m == "BJ") return "北交所";
  // The board follows from market and code prefix alone: SH 688001 is 科创板, SZ 300001 is 创业板 and SH
  // 600000 falls through to 主板. An unknown market gives an empty name.
  if (m == "SH" && c.size() >= 3 && (c.starts_with("688") || c.starts_with("689"))) return "科创板";
  if (m == "SH" || m == "SZ") {
    if (c.size() >= 3 && (c.starts_with("300") || c.starts_with("301") || c.starts_with("302"))) return "创业板";
    return "主板";
  }
  return "";
}

Result<void> check_tdx_catalog_minimums(std::span<const market::CatalogInstrument> instruments) {
  std::size_t indices = 0, funds = 0;
  for (const auto& i : instruments) {
    // Adds the comparison as 0 or 1. Indices are checked first below, so a catalog short of both
    // reports the index count.
    indices += i.kind == "index";
    funds += i.kind == "fund";
  }
  if (indices < 400)
    return fail("tdx_catalog_too_small", "tdx index catalog too small: candidate=" + std::to_string(indices) + " minimum=400");
  if (funds < 1000)
    return fail("tdx_catalog_too_small", "tdx ETF catalog too small: candidate=" + std::to_string(funds) + " minimum=1000");
  return {};
}

std::vector<UniverseRow> merge_tdx_universe_rows(std::vector<UniverseRow> metadata,
                                                 std::span<const TdxSecurityRow> securities) {
  std::unordered_map<std::string, UniverseRow> index;
  index.reserve(metadata.size());
  for (auto& row : metadata) {
    std::string code = market::bare_symbol_code(market::row_text_field(row, {"symbol", "stock_code", "code"}).value_or(""));
    if (code.empty()) continue;
    std::string exchange = market::row_text_field(row, {"exchange"}).value_or("");
    // When two metadata rows share a key, the later one replaces the earlier.
    index.insert_or_assign(tdx_match_key(exchange, code), std::move(row));
  }
  std::vector<UniverseRow> out;
  out.reserve(securities.size());
  for (const auto& sec : securities) {
    TdxSecurityKind kind = market::classify_tdx_security(sec.market, sec.code);
    if (kind == TdxSecurityKind::other) continue;
    UniverseRow row = json::object();
    // The metadata row is moved out and its entry erased, so a second security with the same key
    // starts from an empty object instead of a moved-from one. Metadata that no security claims is
    // dropped.
    if (auto hit = index.find(tdx_match_key(sec.market, sec.code)); hit != index.end()) {
      row = std::move(hit->second);
      index.erase(hit);
    }
    const bool stock = kind == TdxSecurityKind::stock, is_index = kind == TdxSecurityKind::index;
    // Indices carry the market in their symbol, so index SH 000001 becomes "SH.000001" and cannot
    // collide with a stock whose symbol is the bare "000001".
    row["symbol"] = is_index ? sec.market + "." + sec.code : sec.code;
    row["name"] = sec.name;
    row["exchange"] = sec.market;
    row["security_type"] = stock ? "stock" : is_index ? "index" : "fund";
    row["status"] = "active";
    row.erase("list_status");
    // The dates below are filled in only when the metadata has neither date field.
    if (!market::row_text_field(row, {"list_date", "listing_date"})) {
      if (sec.market == "SZ" && sec.code == "158006") row["list_date"] = "20260807";
      if (sec.market == "SZ" && sec.code == "158009") row["list_date"] = "20260806";
    }
    row["is_st"] = stock && (sec.name.starts_with("ST") || sec.name.starts_with("*ST"));
    auto board = row.find("board");
    // A board that is missing, empty or not a string is derived anew; a non-empty one from the
    // metadata is kept.
    bool has_board = board != row.end() && board->is_string() && !board->get_ref<const std::string&>().empty();
    if (!has_board) row["board"] = stock ? tdx_board_name(sec) : is_index ? "指数" : "ETF";
    if (!row.contains("permission_tags")) {
      // A new stock row with code SH 688001 gets "market_basic" and "star_market"; indices and
      // funds get only the first.
      json tags = json::array({"market_basic"});
      if (stock) tags.push_back(board_tag(tdx_board_name(sec)));
      row["permission_tags"] = std::move(tags);
    }
    out.push_back(std::move(row));
  }
  auto symbol_of = [](const UniverseRow& r) -> std::string_view {
    auto it = r.find("symbol");
    return it != r.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
  };
  // Rows with equal symbols keep the order of the securities.
  std::stable_sort(out.begin(), out.end(), [&](const UniverseRow& a, const UniverseRow& b) { return symbol_of(a) < symbol_of(b); });
  return out;
}

Result<std::size_t> reload_catalog_with_tdx_universe(const market::MarketDataFolders& folders,
                                                     std::span<const TdxSecurityRow> securities,
                                                     std::string_view catalog_day, market::MarketCatalogSlot& slot,
                                                     const TdxUniverseWrite& write_universe) {
  // An empty function means the standard writer. The same writer also restores the old bytes on a
  // rollback.
  const TdxUniverseWrite write = write_universe ? write_universe : TdxUniverseWrite(write_tdx_universe);
  auto rows = merge_tdx_universe_rows(metadata_rows(folders), securities);

  // The candidate is only checked here; the catalog itself is loaded from disk below.
  {
    auto candidate = market::market_universe_build(rows);
    if (!candidate) return std::unexpected(candidate.error());
    if (auto merged = market::merge_exhq_index_catalog(folders.resource_dir, *candidate); !merged)
      return std::unexpected(merged.error());
    if (auto ok = check_tdx_catalog_minimums(*candidate); !ok) return std::unexpected(ok.error());
    std::stable_sort(candidate->begin(), candidate->end(),
                     [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
    // A fresh data folder has no universe file and so no catalog: only this
    // reload writes the first one, so that counts as none installed (the
    // cold-start minimum applies).
    auto current = slot.current(folders);
    std::optional<std::span<const market::CatalogInstrument>> installed;
    if (current) installed = (*current)->instruments();
    else if (!market::no_catalog_installable_yet(current.error())) return std::unexpected(current.error());
    if (auto ok = market::market_catalog_candidate_check(installed, *candidate); !ok)
      return std::unexpected(ok.error());
  }

  // Encoded before the target is touched, so a failure here leaves the old file as it was.
  auto bytes = encode_tdx_universe(rows, catalog_day);
  if (!bytes) return std::unexpected(bytes.error());

  const auto target = folders.app_data_dir / "runtime" / "market_data_cache" / "market-universe.json.gz";
  // Only a missing file means "no previous content": a file that exists but
  // cannot be read would otherwise be lost on a rollback.
  std::optional<std::string> previous;
  if (auto old = read_data_file(target, kBulkFileReadCap)) {
    previous = std::move(*old);
  } else if (old.error().code != "not_found") {
    return fail("tdx_universe_previous_unreadable",
                "tdx_universe_previous_unreadable: " + target.string() + ": " + old.error().message);
  }

  if (auto written = write(target, *bytes); !written) return std::unexpected(written.error());

  auto reloaded = slot.reload(folders);
  if (reloaded) {
    // The copy is stored only after the catalog has loaded from these bytes.
    store_tdx_universe_copy(folders.app_data_dir, *bytes);
    return *reloaded;
  }
  // Rollback writes the old bytes back, or removes the new file if there was none before. The slot
  // then reloads from what is left; that result is ignored because the first reload's error is the
  // one to report, with a failed rollback appended.
  std::string rollback_error;
  if (previous) {
    if (auto restored = write(target, *previous); !restored) rollback_error = restored.error().message;
  } else if (auto removed = remove_private_name(target); !removed) {
    rollback_error = "remove_tdx_universe: " + removed.error().message;
  }
  (void)slot.reload(folders);
  std::string text = "tdx_universe_reload_failed: " + reloaded.error().message;
  if (!rollback_error.empty()) text += "; rollback_failed: " + rollback_error;
  return fail("tdx_universe_reload_failed", std::move(text));
}

}  // namespace orv::tdx
