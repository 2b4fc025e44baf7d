#include "backend/market_packages/index_authority.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "backend/market_data/market_data_cache.hpp"
#include "platform/json_document.hpp"

namespace orv::market {
namespace {

// The ExHQ index catalog copy carried by the program. This build carries an
// empty catalog: the real document (the form of backend/data/
// tdx_exhq_index_catalog.json) is data this repository does not ship.
constexpr std::string_view kCarriedExhqCatalog = R"({"data_version":null,"rows":[]})";

// A whole string as a decimal floating-point number: no blanks, exponent allowed.
std::optional<double> parse_real(std::string_view s) {
  if (s.starts_with('+') && !(s.size() > 1 && s[1] == '-')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SectorIndexSet> sector_index_symbols_from_document(std::string_view document) {
  nlohmann::json doc = parse_json_or_discarded(document);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return std::nullopt;
  SectorIndexSet set;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto category = row.find("sector_category");
    auto symbol = row.find("symbol");
    if (category == row.end() || !category->is_string() || symbol == row.end() || !symbol->is_string()) continue;
    const auto& c = category->get_ref<const std::string&>();
    if (c == "industry" || c == "theme") set.insert(symbol->get<std::string>());
  }
  return set;
}

const SectorIndexSet& builtin_sector_index_symbols() {
  static const SectorIndexSet set = [] {
    auto built = sector_index_symbols_from_document(kCarriedExhqCatalog);
    if (!built) {
      std::fputs("the carried ExHQ index catalog does not parse\n", stderr);
      std::abort();
    }
    return std::move(*built);
  }();
  return set;
}

FloatShareTable read_float_shares(const std::filesystem::path& app_data_dir) {
  FloatShareTable table;
  auto path = market_data_cache_path(app_data_dir, "market-fundamentals.json.gz");
  if (!path) return table;
  auto doc = read_gz_json_file(*path);
  if (!doc || !doc->is_object()) return table;
  const nlohmann::json* rows = nullptr;
  if (auto it = doc->find("rows"); it != doc->end()) rows = &*it;
  else if (auto d = doc->find("data"); d != doc->end()) rows = &*d;
  if (!rows || !rows->is_array()) return table;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const nlohmann::json* code_value = nullptr;
    bool has_code = false;
    for (const char* name : {"symbol", "stock_code", "code"}) {
      if (auto it = row.find(name); it != row.end()) {
        code_value = &*it;
        has_code = true;
        break;
      }
    }
    std::string code = has_code ? six_digit_code(json_scalar_text(code_value)) : std::string();
    auto shares_it = row.find("float_shares");
    if (shares_it == row.end()) shares_it = row.find("float_share");
    std::optional<double> shares;
    if (shares_it != row.end()) {
      if (shares_it->is_string()) shares = parse_real(shares_it->get_ref<const std::string&>());
      else if (shares_it->is_number()) shares = shares_it->get<double>();
    }
    if (!code.empty() && shares && *shares > 0) table[code] = *shares;
  }
  return table;
}

const FloatShareTable& load_float_shares(const std::filesystem::path& app_data_dir) {
  static const FloatShareTable table = read_float_shares(app_data_dir);
  return table;
}

}  // namespace orv::market
