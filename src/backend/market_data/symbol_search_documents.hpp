// The two documents that the symbol search carries inside the program: the
// category rules that put an index, an ETF or a stock into a search category,
// and the search configuration (the kinds and exchange or category choices of
// the page's search dialog, and the ordered list of popular indices).
//
// Both are fixed JSON texts, parsed once on first use into immutable values
// (thread-safe; concurrent first uses parse once). They are valid by
// construction: a text that does not parse is a defect of the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::market {

// One rule of the `index` or `etf` group: a hit on `symbols` (exact symbol) or
// on `names` (a name contained in the instrument's trimmed name) gives
// `category`.
struct SearchNameRule {
  std::string category;
  std::vector<std::string> symbols;
  std::vector<std::string> names;
};

// One rule of the `stock` group, over the code after the symbol's last ".".
struct SearchStockRule {
  std::string category;
  std::string exchange;  // compared ignoring ASCII case
  std::vector<std::string> prefixes;          // empty: any code
  std::vector<std::string> exclude_prefixes;
};

struct SearchCategoryRules {
  std::vector<SearchNameRule> index;
  std::vector<SearchNameRule> etf;
  std::vector<SearchStockRule> stock;
};

// The parsed category rules document.
const SearchCategoryRules& search_category_rules();

// The symbol search configuration as its JSON text (members `exchanges`,
// `popular_index_symbols`, `symbols_types`), for the UDF configuration reply.
std::string_view symbol_search_config_text();

// One choice of the configuration's `exchanges` list.
struct SearchExchangeChoice {
  std::string value, name, desc;
};

// The configuration's `exchanges` list, in document order (55 rows).
const std::vector<SearchExchangeChoice>& search_exchange_choices();

// The configuration's `popular_index_symbols`, in order (50 symbols).
const std::vector<std::string>& popular_index_symbols();

}  // namespace orv::market
