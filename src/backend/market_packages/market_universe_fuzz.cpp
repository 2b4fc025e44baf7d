// Fuzz target: any text either parses as a package whose rows build (or fail to
// build) into instruments, or is refused with a message; and every symbol text
// classifies against the built rows without a crash.
#include <cstdint>
#include <string_view>

#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/market_universe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pkg = orv::market::parse_package(text);
  if (!pkg) {
    orv::market::MarketCatalog empty({});
    (void)orv::market::classify_catalog_symbol(empty, text);
    return 0;
  }
  auto rows = orv::market::market_universe_build(pkg->selected_rows());
  if (!rows) return 0;
  orv::market::MarketCatalog catalog(std::move(*rows));
  for (const auto& inst : catalog.instruments()) {
    if (orv::market::classify_catalog_symbol(catalog, inst.symbol) !=
        orv::market::classify_catalog_symbol_scan(catalog.instruments(), inst.symbol))
      __builtin_trap();
  }
  return 0;
}
