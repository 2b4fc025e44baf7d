/*
 * Answers symbol searches over the market catalog. The raw query is read into a SymbolSearchQuery,
 * then turned into a SearchPlan of normalised values that the rest of the search works with. Rows
 * reached by a shortcut come first, then the catalog scan adds the remaining matches, each symbol
 * once, and the page is printed as JSON. symbol_search_text takes its filters and texts from a
 * prebuilt SymbolSearchIndex, whose entries stand at the same positions as the catalog rows.
 * symbol_search_scan_text applies the same steps to the rows themselves. The index last built is
 * shared between calls under a mutex.
 */
#include "backend/market/symbol_search.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "backend/market/symbol_resolve.hpp"
#include "backend/market_data/symbol_search_documents.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/http_extract.hpp"

namespace orv::market {
namespace {

// A missing limit becomes 50, a limit of 0 is raised to 1 and one of 500 is cut to 200.
constexpr std::uint64_t kSearchDefaultLimit = 50;
constexpr std::uint64_t kSearchMaxLimit = 200;

struct SearchDisplayName {
  std::string_view type;  // "etf" stands for "etf" and "fund"
  std::string_view name;
  std::string_view id;
};

// Names repeat between types (债券 and 其他 stand under both index and etf), so a lookup must match
// type and name together.
constexpr SearchDisplayName kSearchDisplayNames[] = {
    {"stock", "沪市主板", "OV_STOCK_SH_MAIN"},   {"stock", "科创板", "OV_STOCK_STAR"},
    {"stock", "深市主板", "OV_STOCK_SZ_MAIN"},   {"stock", "创业板", "OV_STOCK_CHINEXT"},
    {"stock", "北交所", "OV_STOCK_BJ"},          {"index", "综合", "OV_INDEX_COMPOSITE"},
    {"index", "宽基", "OV_INDEX_BROAD"},         {"index", "行业", "OV_INDEX_INDUSTRY"},
    {"index", "主题", "OV_INDEX_THEME"},         {"index", "策略", "OV_INDEX_STRATEGY"},
    {"index", "风格", "OV_INDEX_STYLE"},         {"index", "债券", "OV_INDEX_BOND"},
    {"index", "其他", "OV_INDEX_OTHER"},         {"etf", "股票", "OV_ETF_STOCK"},
    {"etf", "债券", "OV_ETF_BOND"},              {"etf", "跨境", "OV_ETF_CROSS_BORDER"},
    {"etf", "商品", "OV_ETF_COMMODITY"},         {"etf", "货币", "OV_ETF_CURRENCY"},
    {"etf", "多资产", "OV_ETF_MULTI_ASSET"},     {"etf", "其他", "OV_ETF_OTHER"},
    {"sector", "TDX行业", "TDX_BOARD_T2_ALL"},   {"sector", "TDX行业一级", "TDX_BOARD_T2_L1"},
    {"sector", "TDX行业二级", "TDX_BOARD_T2_L2"}, {"sector", "TDX行业三级", "TDX_BOARD_T2_L3"},
    {"sector", "地域板块", "TDX_BOARD_T3"},      {"sector", "概念板块", "TDX_BOARD_T4"},
    {"sector", "风格/特色", "TDX_BOARD_T5"},     {"sector", "研究行业", "TDX_BOARD_T12_ALL"},
    {"sector", "研究行业一级", "TDX_BOARD_T12_L1"}, {"sector", "研究行业二级", "TDX_BOARD_T12_L2"},
    {"sector", "研究行业三级", "TDX_BOARD_T12_L3"},
};

struct SearchShortcut {
  // Compared for equality with the normalised query, so it must be written in the form
  // normalize_search_text produces.
  std::string_view query;
  std::string_view target;
};
constexpr SearchShortcut kSearchShortcuts[] = {
    {"上证50", "SH.000016"}, {"中证50", "SH.000016"},  {"中证500", "SH.000905"},
    {"深证成指", "SZ.399001"}, {"深圳成指", "SZ.399001"},
};

// The board tests by id: "contains" for the _ALL and plain kinds, "exact" for levels.
struct SearchBoardRule {
  std::string_view id;
  // Has to be lower case, because it is compared with the lowered source.
  std::string_view text;
  bool exact;
};
// The colons on both sides matter: ":type2:" is found in tdx_board:type2:level1 but not in
// tdx_board:type12:level1.
constexpr SearchBoardRule kSearchBoardRules[] = {
    {"TDX_BOARD_T2_ALL", ":type2:", false},
    {"TDX_BOARD_T2_L1", "tdx_board:type2:level1", true},
    {"TDX_BOARD_T2_L2", "tdx_board:type2:level2", true},
    {"TDX_BOARD_T2_L3", "tdx_board:type2:level3", true},
    {"TDX_BOARD_T3", ":type3:", false},
    {"TDX_BOARD_T4", ":type4:", false},
    {"TDX_BOARD_T5", ":type5:", false},
    {"TDX_BOARD_T12_ALL", ":type12:", false},
    {"TDX_BOARD_T12_L1", "tdx_board:type12:level1", true},
    {"TDX_BOARD_T12_L2", "tdx_board:type12:level2", true},
    {"TDX_BOARD_T12_L3", "tdx_board:type12:level3", true},
};

std::string_view search_type_prefix(std::string_view type) {
  if (type == "stock") return "OV_STOCK_";
  if (type == "index") return "OV_INDEX_";
  if (type == "etf" || type == "fund") return "OV_ETF_";
  if (type == "sector") return "TDX_BOARD_";
  // An empty prefix tells search_category_id that the type has no categories.
  return {};
}

bool search_board_passes(std::string_view lowered_source, std::string_view id) {
  for (const auto& rule : kSearchBoardRules)
    if (rule.id == id)
      return rule.exact ? lowered_source == rule.text : lowered_source.find(rule.text) != std::string_view::npos;
  // An id with no rule matches no board, so a mistyped TDX_BOARD_ id gives an empty result, not an
  // unfiltered one.
  return false;
}

// Whether stock rule `rule` accepts the instrument (its category aside).
bool stock_rule_matches(const SearchStockRule& rule, const CatalogInstrument& instrument) {
  if (ascii_lower(rule.exchange) != ascii_lower(instrument.exchange)) return false;
  std::string_view symbol = instrument.symbol;
  auto dot = symbol.rfind('.');
  std::string_view code = dot == std::string_view::npos ? symbol : symbol.substr(dot + 1);
  auto begins = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return code.starts_with(p); });
  };
  // An empty prefix list accepts any code, while an empty exclude list rejects none. With prefixes
  // {"6"} and excludes {"68"}, 600000 is accepted and 688001 is not.
  if (!rule.prefixes.empty() && !begins(rule.prefixes)) return false;
  return !begins(rule.exclude_prefixes);
}

// Search values of a request.
struct SearchPlan {
  std::uint64_t limit = kSearchDefaultLimit;
  std::uint64_t start = 0;
  bool paged = false;
  // q is the normalised text, t the trimmed lower-case type and category an upper-case id; empty
  // means that the filter is off.
  std::string q, t, category;
};

SearchPlan plan_search(const SymbolSearchQuery& query) {
  SearchPlan plan;
  plan.limit = query.limit.value_or(kSearchDefaultLimit);
  if (plan.limit == 0) plan.limit = 1;
  if (plan.limit >= kSearchMaxLimit) plan.limit = kSearchMaxLimit;
  plan.start = query.start.value_or(0);
  // Only the value 1 asks for the paged form; 0, 2 or a missing value give the bare array.
  plan.paged = query.paginated == 1;
  plan.q = query.query ? normalize_search_text(*query.query) : std::string();
  plan.t = query.type ? ascii_lower(trim_white_space(*query.type)) : std::string();
  // Needs plan.t, so it must follow the line above. An exchange that does not fit the type comes
  // back empty and the search then runs without a category filter.
  plan.category = query.exchange ? search_category_id(*query.exchange, plan.t) : std::string();
  return plan;
}

// Writes the page of `matches` (total `total`, the page already cut).
std::string search_reply_text(const SearchPlan& plan, const std::vector<const CatalogInstrument*>& page,
                              std::uint64_t total) {
  std::string out;
  out.reserve(page.size() * 260 + 48);
  out += plan.paged ? "{\"symbols\":[" : "[";
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i) out += ',';
    append_symbol_row(out, *page[i], true);
  }
  out += ']';
  if (plan.paged) {
    // With 120 matches, start 50 and limit 50, used is 100 and 20 remain. With start 300 the page
    // is empty and used is beyond the total, so the comparison below keeps the unsigned difference
    // from wrapping.
    const std::uint64_t used = plan.start + page.size();
    out += ",\"symbols_remaining\":" + std::to_string(total > used ? total - used : 0) + "}";
  }
  return out;
}

// Collects matches in order, keeping only the page.
struct SearchCollector {
  // A reference, so the plan must outlive the collector.
  const SearchPlan& plan;
  std::vector<const CatalogInstrument*> page;
  std::uint64_t total = 0;
  // Each match is counted, also outside the page, because symbols_remaining needs the full total.
  // Subtracting start, after checking that total has reached it, avoids the overflow that start +
  // limit could have with a huge start. With start 2 and limit 2, the third and fourth matches are
  // kept.
  void add(const CatalogInstrument* instrument) {
    if (total >= plan.start && total - plan.start < plan.limit) page.push_back(instrument);
    ++total;
  }
};

}  // namespace

// One instrument's precomputed search values.
struct SearchEntry {
  std::uint32_t text_begin = 0, text_end = 0;  // normalised texts in `texts`, joined by '\x01'
  // Eight bits hold the first eight stock rules only, and both loops over them stop at 8. A longer
  // rule list needs a wider field and a higher bound in both places.
  std::uint8_t stock_rules = 0;                // bit i: stock rule i accepts exchange and code
  bool board = false;
  std::string_view kind;                       // "stock", "index", "fund" or other
  // Views of the rule table's category names or of fallback literals, not of the catalog.
  std::string_view index_category, etf_category;
  std::string lowered_source;                  // boards only
};

class SymbolSearchIndex {
 public:
  explicit SymbolSearchIndex(const MarketCatalog& catalog);
  const std::vector<SearchEntry>& entries() const { return entries_; }
  // The view points into texts_ and is valid only as long as the index.
  std::string_view text(const SearchEntry& e) const {
    return std::string_view(texts_).substr(e.text_begin, e.text_end - e.text_begin);
  }
  bool passes(const SearchEntry& e, const SearchPlan& plan) const;

 private:
  // entries_[i] describes row i of the catalog, so the constructor must add exactly one entry per
  // row, in row order.
  std::vector<SearchEntry> entries_;
  std::string texts_;
};

SymbolSearchIndex::SymbolSearchIndex(const MarketCatalog& catalog) {
  const auto& rules = search_category_rules();
  const auto& rows = catalog.instruments();
  entries_.reserve(rows.size());
  for (const CatalogInstrument& r : rows) {
    SearchEntry e;
    e.text_begin = static_cast<std::uint32_t>(texts_.size());
    texts_ += normalize_search_text(r.symbol);
    // The separator keeps a query from matching across two texts: a symbol ending in 1 followed by
    // a name beginning with 2 must not answer to "12".
    texts_ += '\x01';
    texts_ += normalize_search_text(r.name);
    texts_ += '\x01';
    texts_ += normalize_search_text(r.full_name);
    for (const auto& alias : r.search_aliases) {
      texts_ += '\x01';
      texts_ += normalize_search_text(alias);
    }
    e.text_end = static_cast<std::uint32_t>(texts_.size());
    // Written after text_end was taken, so it lies outside the range that text() returns.
    texts_ += '\x02';
    // Must be set before the category lines below, which treat boards apart from other indices.
    e.board = is_tdx_board(r);
    if (r.kind == "stock") e.kind = "stock";
    else if (r.kind == "index") e.kind = "index";
    else if (r.kind == "fund") e.kind = "fund";
    // Exchange and prefixes are settled here once per row; which category a rule belongs to is
    // compared later, in passes().
    if (e.kind == "stock")
      for (std::size_t i = 0; i < rules.stock.size() && i < 8; ++i)
        if (stock_rule_matches(rules.stock[i], r)) e.stock_rules |= static_cast<std::uint8_t>(1u << i);
    if (e.kind == "index" && !e.board) e.index_category = rules_category(r, SearchRuleGroup::index, "OTHER");
    if (e.kind == "fund") e.etf_category = etf_category(r);
    if (e.board) e.lowered_source = ascii_lower(r.source);
    entries_.push_back(std::move(e));
  }
}

// Applies the type first and the category second, and both must agree. matches_search_type and
// matches_search_category give the same verdicts from the bare instrument, so a change to one side
// has to be made to the other.
bool SymbolSearchIndex::passes(const SearchEntry& e, const SearchPlan& plan) const {
  const std::string& t = plan.t;
  if (!t.empty()) {
    if (t == "index") {
      // A board can carry the kind index as well, so it is excluded here and found only under
      // sector.
      if (e.kind != "index" || e.board) return false;
    } else if (t == "sector") {
      if (!e.board) return false;
    } else if (t == "etf" || t == "fund") {
      if (e.kind != "fund") return false;
    } else if (t == "stock") {
      if (e.kind != "stock") return false;
    } else {
      // An unknown type matches nothing; it is not treated as no filter.
      return false;
    }
  }
  const std::string& id = plan.category;
  if (id.empty()) return true;
  if (id.starts_with("TDX_BOARD_")) return e.board && search_board_passes(e.lowered_source, id);
  if (id.starts_with("OV_STOCK_")) {
    if (e.kind != "stock") return false;
    const auto& stock = search_category_rules().stock;
    // Cuts the nine characters of OV_STOCK_, so OV_STOCK_SH_MAIN is compared as SH_MAIN. The 9 and
    // 7 further down do the same for OV_INDEX_ and OV_ETF_.
    std::string_view k = std::string_view(id).substr(9);
    // The loop goes on after a rule that does not fit, since several rules may share a category. A
    // stock_rules value of 5 (binary 101) means that rules 0 and 2 accept the instrument.
    for (std::size_t i = 0; i < stock.size() && i < 8; ++i)
      if (stock[i].category == k && (e.stock_rules >> i & 1)) return true;
    return false;
  }
  if (id.starts_with("OV_INDEX_")) return e.kind == "index" && !e.board && e.index_category == id.substr(9);
  if (id.starts_with("OV_ETF_")) return e.kind == "fund" && e.etf_category == id.substr(7);
  return false;
}

std::expected<SymbolSearchQuery, std::string> read_symbol_search_query(std::string_view raw) {
  // The order is tied to the switch below, which works on positions: 0 to 2 are texts, 3 to 5
  // numbers.
  static constexpr std::string_view kKeys[] = {"query", "type", "exchange", "limit", "start", "paginated"};
  SymbolSearchQuery out;
  bool seen[6] = {};
  auto number = [](const std::string& text, std::uint64_t max) -> std::expected<std::uint64_t, std::string> {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    // One leading plus is allowed for, so "+5" passes the digit check, while "+", "-5" and "1.5"
    // are refused.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(std::string("invalid digit found in string"));
    // Only digits are left at this point, so a failed parse is reported as a number too large.
    auto value = http::parse_query_unsigned(text);
    if (!value || *value > max) return std::unexpected(std::string("number too large to fit in target type"));
    return *value;
  };
  for (auto& [key, value] : http::parse_query(raw)) {
    std::size_t i = 0;
    while (i < 6 && kKeys[i] != key) ++i;
    // Unknown keys are passed over, even when repeated; only the six known ones may not occur
    // twice.
    if (i == 6) continue;
    if (seen[i]) return std::unexpected("duplicate field `" + std::string(kKeys[i]) + "`");
    seen[i] = true;
    switch (i) {
      case 0: out.query = std::move(value); break;
      case 1: out.type = std::move(value); break;
      case 2: out.exchange = std::move(value); break;
      default: {
        // paginated is stored in eight bits, so 256 is an error here. A large limit is accepted
        // and cut later by plan_search.
        auto n = number(value, i == 5 ? 255 : UINT64_MAX);
        if (!n) return std::unexpected(std::move(n.error()));
        if (i == 3) out.limit = *n;
        else if (i == 4) out.start = *n;
        else out.paginated = static_cast<std::uint8_t>(*n);
      }
    }
  }
  return out;
}

// False when the request has no filter and is not paginated; limit and start alone do not count,
// and neither do texts of white space.
bool search_needs_catalog(const SymbolSearchQuery& query) {
  if (query.paginated == 1) return true;
  auto filled = [](const std::optional<std::string>& v) { return v && !trim_white_space(*v).empty(); };
  return filled(query.query) || filled(query.type) || filled(query.exchange);
}

bool matches_search_type(const CatalogInstrument& instrument, std::string_view type) {
  if (type.empty()) return true;
  if (type == "index") return instrument.kind == "index" && !is_tdx_board(instrument);
  if (type == "sector") return is_tdx_board(instrument);
  if (type == "etf" || type == "fund") return instrument.kind == "fund";
  if (type == "stock") return instrument.kind == "stock";
  return false;
}

bool matches_search_category(const CatalogInstrument& instrument, std::string_view id) {
  if (id.empty()) return true;
  if (id.starts_with("TDX_BOARD_")) return is_tdx_board(instrument) && search_board_passes(ascii_lower(instrument.source), id);
  if (id.starts_with("OV_STOCK_")) {
    if (instrument.kind != "stock") return false;
    std::string_view k = id.substr(9);
    for (const auto& rule : search_category_rules().stock)
      if (rule.category == k && stock_rule_matches(rule, instrument)) return true;
    return false;
  }
  if (id.starts_with("OV_INDEX_"))
    return instrument.kind == "index" && !is_tdx_board(instrument) &&
           rules_category(instrument, SearchRuleGroup::index, "OTHER") == id.substr(9);
  if (id.starts_with("OV_ETF_")) return instrument.kind == "fund" && etf_category(instrument) == id.substr(7);
  return false;
}

std::string_view rules_category(const CatalogInstrument& instrument, SearchRuleGroup group,
                                std::string_view fallback) {
  const auto& rules = search_category_rules();
  const auto& list = group == SearchRuleGroup::index ? rules.index : rules.etf;
  std::string_view name = trim_white_space(instrument.name);
  // The first rule that fits wins, so list order matters: a name hit in an earlier rule beats an
  // exact symbol hit in a later one.
  for (const auto& rule : list) {
    for (const auto& s : rule.symbols)
      if (s == instrument.symbol) return rule.category;
    for (const auto& n : rule.names)
      if (name.find(n) != std::string_view::npos) return rule.category;
  }
  return fallback;
}

std::string_view etf_category(const CatalogInstrument& instrument) {
  // A fund that fits no rule counts as STOCK, but one without a name counts as OTHER.
  return rules_category(instrument, SearchRuleGroup::etf,
                        trim_white_space(instrument.name).empty() ? "OTHER" : "STOCK");
}

std::string search_category_id(std::string_view exchange, std::string_view type) {
  std::string_view trimmed = trim_white_space(exchange);
  std::string id(trimmed);
  // The display table lists funds under etf only, so the type fund is mapped before the lookup.
  const std::string_view family = type == "fund" ? std::string_view("etf") : type;
  for (const auto& d : kSearchDisplayNames)
    if (d.type == family && d.name == trimmed) {
      id = std::string(d.id);
      break;
    }
  // Upper-casing comes after the lookup because display names are matched as written. An id is
  // accepted in place of a name: ov_stock_bj becomes OV_STOCK_BJ.
  id = ascii_upper(id);
  std::string_view prefix = search_type_prefix(type);
  // Ties the id to the type: 债券 gives OV_ETF_BOND for etf and OV_INDEX_BOND for index, and without
  // a type the answer is empty.
  if (prefix.empty() || !id.starts_with(prefix)) return {};
  return id;
}

std::shared_ptr<const SymbolSearchIndex> symbol_search_index(const std::shared_ptr<const MarketCatalog>& catalog) {
  static std::mutex mutex;
  // A weak pointer does not keep an old catalog alive. Its expiry also guards the address test: a
  // new catalog may be allocated where a freed one stood, and built_at alone would then return the
  // wrong index.
  static std::weak_ptr<const MarketCatalog> built_for;
  static const MarketCatalog* built_at = nullptr;
  static std::shared_ptr<const SymbolSearchIndex> built;
  {
    std::lock_guard lock(mutex);
    if (built && built_at == catalog.get() && !built_for.expired()) return built;
  }
  // Built outside the lock, so other callers are not held up meanwhile. Two threads may both
  // build; each returns its own index and the last one stored stays. The catalog pointer must not
  // be null.
  auto index = std::make_shared<const SymbolSearchIndex>(*catalog);
  std::lock_guard lock(mutex);
  built_for = catalog;
  built_at = catalog.get();
  built = index;
  return index;
}

// The index must come from this same catalog, because entries and rows are matched by position
// alone.
std::string symbol_search_text(const MarketCatalog& catalog, const SymbolSearchIndex& index,
                               const SymbolSearchQuery& query) {
  const SearchPlan plan = plan_search(query);
  const auto& rows = catalog.instruments();
  const auto& entries = index.entries();
  SearchCollector collector{plan, {}, 0};
  std::vector<std::string_view> taken;  // symbols of the shortcut steps (at most 51)
  auto take = [&](const CatalogInstrument& r) {
    // The position is computed from the address, so take() needs a reference to an element of rows
    // itself; a copy would give a meaningless index.
    const auto position = static_cast<std::size_t>(&r - rows.data());
    if (!index.passes(entries[position], plan)) return;
    if (std::find(taken.begin(), taken.end(), r.symbol) != taken.end()) return;
    taken.push_back(r.symbol);
    collector.add(&r);
  };
  // An index search without text lists the popular indices first, in their own order; the scan
  // below then skips them.
  if (plan.q.empty() && plan.t == "index")
    for (const std::string& symbol : popular_index_symbols()) {
      auto hits = catalog.with_symbol(symbol);
      if (!hits.empty()) take(hits.front());
    }
  for (const auto& shortcut : kSearchShortcuts)
    if (plan.q == shortcut.query) {
      auto target = classify_catalog_symbol(catalog, shortcut.target);
      if (target && target->kind == "index") {
        // The classified copy stands for the first catalog row of its symbol.
        auto hits = catalog.with_symbol(target->symbol);
        // Finds the stored row equal to the copy, since take() and the page both need the address
        // of a catalog row.
        for (const auto& h : hits)
          if (h == *target) {
            take(h);
            break;
          }
      }
    }
  std::string_view last_kept;
  bool kept_any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CatalogInstrument& r = rows[i];
    if (!index.passes(entries[i], plan)) continue;
    // Rows are sorted by symbol, so a symbol kept by the scan is the last kept one.
    if (kept_any && last_kept == r.symbol) continue;
    if (!taken.empty() && std::find(taken.begin(), taken.end(), r.symbol) != taken.end()) continue;
    // The text search comes last, after the cheaper filters.
    if (!plan.q.empty() && index.text(entries[i]).find(plan.q) == std::string_view::npos) continue;
    // Set only for a row that was kept, so when the first row of a symbol fails a filter, a later
    // row of that symbol can still match.
    last_kept = r.symbol;
    kept_any = true;
    collector.add(&r);
  }
  return search_reply_text(plan, collector.page, collector.total);
}

// Gets by without an index by normalising the texts of each row on the spot, at the cost of
// repeating that work for every search.
std::string symbol_search_scan_text(const MarketCatalog& catalog, const SymbolSearchQuery& query) {
  const SearchPlan plan = plan_search(query);
  const auto& rows = catalog.instruments();
  std::vector<const CatalogInstrument*> matches;
  std::set<std::string> taken;
  auto passes = [&](const CatalogInstrument& r) {
    return matches_search_type(r, plan.t) && (plan.category.empty() || matches_search_category(r, plan.category));
  };
  if (plan.q.empty() && plan.t == "index")
    for (const std::string& symbol : popular_index_symbols())
      for (const auto& r : rows)
        if (r.symbol == symbol) {
          // The symbol is marked as taken only if the row passes. The loop ends at the first row
          // of the symbol either way, as hits.front() does in the indexed search.
          if (passes(r) && taken.insert(r.symbol).second) matches.push_back(&r);
          break;
        }
  for (const auto& shortcut : kSearchShortcuts)
    if (plan.q == shortcut.query) {
      auto target = classify_catalog_symbol_scan(rows, shortcut.target);
      if (target && target->kind == "index" && passes(*target) && taken.insert(target->symbol).second)
        for (const auto& r : rows)
          if (r == *target) {
            matches.push_back(&r);
            break;
          }
    }
  for (const auto& r : rows) {
    if (!passes(r) || taken.contains(r.symbol)) continue;
    if (!plan.q.empty()) {
      // Each text is searched on its own, which is what the separators achieve in the index.
      bool hit = normalize_search_text(r.symbol).find(plan.q) != std::string::npos ||
                 normalize_search_text(r.name).find(plan.q) != std::string::npos ||
                 normalize_search_text(r.full_name).find(plan.q) != std::string::npos;
      for (std::size_t a = 0; !hit && a < r.search_aliases.size(); ++a)
        hit = normalize_search_text(r.search_aliases[a]).find(plan.q) != std::string::npos;
      if (!hit) continue;
    }
    taken.insert(r.symbol);
    matches.push_back(&r);
  }
  std::vector<const CatalogInstrument*> page;
  // A start beyond the last match leaves the page empty, while the full count still goes to the
  // reply.
  for (std::uint64_t i = plan.start; i < matches.size() && page.size() < plan.limit; ++i) page.push_back(matches[i]);
  return search_reply_text(plan, page, matches.size());
}

}  // namespace orv::market
