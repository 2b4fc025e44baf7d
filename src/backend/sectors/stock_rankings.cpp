/*
 * Ranks the stocks of the disk quote snapshot by one metric and writes one page as JSON. Control
 * runs from the parsed query to StockRankingInputs::load, then to rank_stocks_in, which picks the
 * codes of the asked universe, collects their merged quotes, sorts them and writes the page. The
 * merged quotes are cached inside the inputs, so load has to succeed before a ranking can run, and
 * several rankings can share one load.
 */
#include "backend/sectors/stock_rankings.hpp"

#include <algorithm>
#include <unordered_set>

#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/block_rankings.hpp"
#include "backend/sectors/sector_json.hpp"

namespace orv::sectors {
namespace {

constexpr std::string_view kStockRankingMetrics[] = {
    "change_pct", "price",        "speed",           "volume",             "amount",
    "pe",         "pe_ttm",       "turnover",        "amplitude",          "volume_ratio",
    "open_change_pct", "float_market_value", "total_market_value", "five_day_change_pct"};

// Blanks around the name are ignored but case counts: " pe " gives "pe", while "PE" is unknown and
// falls back to "change_pct".
std::string stock_rankings_metric(std::string_view metric) {
  const std::string_view trimmed = market::trim_white_space(metric);
  for (std::string_view m : kStockRankingMetrics)
    if (m == trimmed) return std::string(m);
  return "change_pct";
}

// Expects `universe` trimmed and in lower case, as rank_stocks_in passes it. A row that is not an
// object counts as having no exchange and no board, so it fails each named universe below.
bool stock_rankings_in_universe(const market::UniverseQuoteRow& row, std::string_view universe) {
  const std::string exchange = row.is_object ? market::ascii_upper(market::trim_white_space(row.exchange)) : "";
  const std::string_view board = row.is_object ? std::string_view(row.board) : std::string_view();
  auto board_has = [&](std::string_view word) { return board.find(word) != std::string_view::npos; };
  if (universe == "sh" || universe == "sse") return exchange == "SH" || exchange == "SSE" || exchange == "SHSE";
  if (universe == "sz" || universe == "szse") return exchange == "SZ" || exchange == "SZSE";
  if (universe == "bj" || universe == "bse")
    return exchange == "BJ" || exchange == "BSE" || exchange == "BJSE" || board_has("北交");
  if (universe == "main") return board_has("主板");
  if (universe == "chinext") return board_has("创业");
  if (universe == "star") return board_has("科创");
  // "all" and unknown names end up here and restrict nothing.
  return true;
}

}  // namespace

http::Extracted<RankingsQuery> read_rankings_query(std::string_view raw_query) {
  // The order matters: the values are read below by their position in this list, with 3 for limit
  // and 4 for offset.
  static constexpr std::string_view kKeys[] = {"metric", "order", "universe", "limit", "offset"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  RankingsQuery q;
  q.metric = std::move(v[0]);
  q.order = std::move(v[1]);
  q.universe = std::move(v[2]);
  for (int i : {3, 4}) {
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n) return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 3 ? q.limit : q.offset) = *n;
  }
  return q;
}

Result<StockRankingInputs> StockRankingInputs::load(const RuntimeEnv& env, market::WallTime now) {
  StockRankingInputs in;
  auto snapshot = market::read_disk_quote_snapshot(env, now);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto universe = market::load_market_universe(env.app_data_dir);
  if (!universe) return std::unexpected(std::move(universe.error()));
  auto fundamentals = market::load_market_fundamentals(env.app_data_dir);
  if (!fundamentals) return std::unexpected(std::move(fundamentals.error()));
  in.snapshot_ = std::move(*snapshot);
  in.universe_ = std::move(*universe);
  in.fundamentals_ = std::move(*fundamentals);
  // One empty slot per snapshot row, sized once here so that references returned by merged stay
  // valid while other slots are filled.
  in.merged_.resize(in.snapshot_->rows.size());
  return in;
}

// `i` must be below the snapshot's row count. The call fills the cache although it is const, and
// it takes no lock, so one object must not be used by two threads at once.
const market::SnapshotQuote& StockRankingInputs::merged(std::size_t i) const {
  auto& slot = merged_[i];
  if (!slot) {
    const market::SnapshotRow& row = snapshot_->rows[i];
    auto u = universe_->find(row.code);
    auto f = fundamentals_->find(row.code);
    // A code without a universe or fundamentals row is still parsed, with a null pointer for the
    // part it lacks.
    slot = market::parse_quote_row(row.code, row.quote, u == universe_->end() ? nullptr : &u->second,
                                   f == fundamentals_->end() ? nullptr : &f->second);
  }
  return *slot;
}

std::string rank_stocks_in(const StockRankingInputs& inputs, const RankingsQuery& query, market::WallTime now) {
  const std::string metric = stock_rankings_metric(query.metric.value_or("change_pct"));
  // Anything but "asc" in any letter case sorts descending, including unknown words.
  const bool descending = ascii_lower(query.order.value_or("desc")) != "asc";
  // The given spelling is kept for the reply; the trimmed lower-case form below is used for
  // matching.
  const std::string universe_given = query.universe.value_or("all");
  const std::string universe = ascii_lower(market::trim_white_space(universe_given));
  // A limit of 0 becomes 1 and 5000 becomes 1000; the reply reports the adjusted value.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(100), 1, 1000);
  const std::uint64_t offset = query.offset.value_or(0);
  const market::QuoteSnapshotDocument& snapshot = inputs.snapshot();

  // Built from the universe index, so a snapshot code without a universe row is not in the set
  // even for "all".
  std::unordered_set<std::string> allowed;
  allowed.reserve(inputs.universe().size());
  for (const auto& [code, row] : inputs.universe())
    if (stock_rankings_in_universe(row, universe)) allowed.insert(code);

  // Holds addresses, not copies: the quotes live in the slots of `inputs`, which must outlast the
  // page loop below.
  std::vector<std::pair<MaybeNumber, const SnapshotQuote*>> candidates;
  board_stock_rows(
      snapshot, allowed, [&](std::size_t i) -> const SnapshotQuote& { return inputs.merged(i); }, metric,
      snapshot.quote_ts.text, now,
      [&](const SnapshotQuote& q) { candidates.emplace_back(finite_value(stock_ranking_metric(q, metric)), &q); });
  // Stable, so stocks with equal metrics keep the order in which they were collected and pages of
  // the same data do not shuffle them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return compare_by_metric(a.first, b.first, descending); });

  const std::uint64_t total = candidates.size();
  std::string out = "{\"active\":false,\"data\":[";
  // An offset at or past the total gives an empty page. Testing that first also keeps offset +
  // limit from wrapping for a huge offset. With total 250, offset 200 and limit 100, the end is
  // 250.
  const std::uint64_t end = offset >= total ? offset : std::min(total, offset + limit);
  for (std::uint64_t i = offset; i < end; ++i) {
    if (i != offset) out += ',';
    market::append_snapshot_quote_json(out, *candidates[i].second);
  }
  out += "],";
  // Members from here on must stay in ascending byte order of their names, following "active" and
  // "data" above.
  append_sector_text(out, "data_version", "");
  append_sector_text(out, "error", snapshot.error.text);
  append_sector_bool(out, "from_disk_cache", true);
  append_sector_uint(out, "limit", limit);
  append_sector_text(out, "meta_ts", "");
  append_sector_text(out, "metric", metric);
  append_sector_uint(out, "offset", offset);
  append_sector_text(out, "order", descending ? "desc" : "asc");
  append_sector_text(out, "quote_ts", snapshot.quote_ts.text);
  append_sector_bool(out, "refreshing", false);
  // "error" needs both an empty result and an error text in the snapshot; with candidates present
  // the state is "ok" even if an error text is reported.
  append_sector_text(out, "s", total > 0 || snapshot.error.text.empty() ? "ok" : "error");
  append_sector_text(out, "source",
                     "data_server+" + (snapshot.source.text.empty() ? std::string("ranking_tdx") : snapshot.source.text));
  append_sector_bool(out, "stale", false);
  append_sector_uint(out, "total", total);
  append_sector_text(out, "universe", universe_given);
  close_sector_object(out);
  return out;
}

Result<std::string> rank_stocks_by_board(const RuntimeEnv& env, const RankingsQuery& query, market::WallTime now) {
  auto inputs = StockRankingInputs::load(env, now);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The reply is a string of its own, so the inputs and their cached quotes can go when this
  // returns.
  return rank_stocks_in(*inputs, query, now);
}

}  // namespace orv::sectors
