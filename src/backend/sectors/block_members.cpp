/*
 * Joins block member lists with a quote snapshot by six-digit code and turns the result into
 * summary rows and JSON text. aggregate_block reduces one block to a BlockSummary; block_summaries
 * runs it over a whole catalogue and keeps rows in a mutex-guarded store shared by the process.
 * build_block_members resolves a block, loads the quotes, sorts the matching rows and writes the
 * table, calling aggregate_block for the block's own row. The sorted rows are pointers into the
 * quote map, so the loaded snapshot must outlive them.
 */
#include "backend/sectors/block_members.hpp"

#include <algorithm>
#include <mutex>

#include "backend/core/state.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/sector_json.hpp"

namespace orv::sectors {
namespace {

// Running sum and count of the finite values seen.
struct BlockMembersTally {
  double sum = 0;
  std::uint64_t count = 0;
  void add(const MaybeNumber& v) {
    if (auto x = finite_value(v)) {
      sum += *x;
      ++count;
    }
  }
  // Divides by the number of finite values, not of members: 2.0, none and 4.0 give 3.0. With no
  // value the result is none rather than 0, and the quotient is checked again because a sum of
  // finite doubles can overflow.
  MaybeNumber mean() const { return count ? finite_value(sum / static_cast<double>(count)) : std::nullopt; }
  MaybeNumber total() const { return count ? finite_value(sum) : std::nullopt; }
};

// A quote without a finite change does not count. The bound is inclusive: at a threshold of 9.8, a
// change of 9.8 counts and 9.79 does not.
bool block_members_is_limit_up(const SnapshotQuote& q) {
  auto v = finite_value(q.change_pct);
  return v && *v >= limit_up_threshold(q);
}

// Writes one leader row with its keys in alphabetical order.
void block_members_leader_json(std::string& out, const SnapshotQuote& q) {
  out += '{';
  append_sector_number(out, "amount", q.amount);
  append_sector_number(out, "change_pct", q.change_pct);
  append_sector_number(out, "five_day_change_pct", q.five_day_change_pct);
  append_sector_number(out, "month_change_pct", q.month_change_pct);
  append_sector_text(out, "name", q.name);
  append_sector_text(out, "symbol", q.symbol);
  append_sector_number(out, "three_day_change_pct", q.three_day_change_pct);
  append_sector_number(out, "volume_ratio", q.volume_ratio);
  close_sector_object(out);
}

// `"name":[leader rows of the first 8 of rows],`
void block_members_leader_list(std::string& out, std::string_view name, const std::vector<const SnapshotQuote*>& rows) {
  append_sector_key(out, name);
  out += '[';
  // Callers pass whole lists and the cut is made here, so the order of rows decides which eight
  // appear.
  const std::size_t n = std::min<std::size_t>(rows.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    block_members_leader_json(out, *rows[i]);
  }
  // The closing comma lets lists follow one another; after the last list it is left to
  // close_sector_object.
  out += "],";
}

// No limit gives 200, 0 is raised to 1 and 900 is cut to 500, so the result lies in 1 to 500.
// build_block_members depends on that bound when it adds offset and limit.
std::uint64_t block_members_clamp_limit(std::optional<std::uint64_t> limit) {
  std::uint64_t n = limit.value_or(200);
  return n == 0 ? 1 : std::min<std::uint64_t>(n, 500);
}

}  // namespace

// The first match wins, and the name is tested before the symbol: a quote whose name starts with
// ST and whose symbol starts with 300 gives 4.8, not 19.5. An empty symbol falls through to 9.8.
double limit_up_threshold(const SnapshotQuote& quote) {
  const std::string name = market::ascii_upper(quote.name);
  if (name.starts_with("ST") || name.find("*ST") != std::string::npos) return 4.8;
  const std::string& symbol = quote.symbol;
  if (symbol.size() >= 3) {
    const std::string_view head = std::string_view(symbol).substr(0, 3);
    if (head == "300" || head == "301" || head == "302" || head == "688") return 19.5;
  }
  if (!symbol.empty() && (symbol[0] == '8' || symbol[0] == '9')) return 29.0;
  return 9.8;
}

// One pass over the members fills the counts and one tally per number; means and totals are taken
// after the loop. Codes are not deduplicated, so a member listed twice is counted and summed
// twice.
BlockSummary aggregate_block(const market::BlockEntry& entry, const market::SnapshotQuoteMap& quotes,
                             const market::QuoteSnapshotDocument& snapshot) {
  BlockSummary s;
  s.block_id = entry.block_id;
  s.block_name = entry.name;
  s.name = entry.name;
  s.kind = entry.kind;
  s.kind_name = entry.kind_name;
  s.source = entry.source;
  s.source_name = entry.source_name;
  s.source_file = entry.source_file;
  s.chart_symbol = entry.chart_symbol.value_or("");
  s.quote_ts = snapshot.quote_ts.text;
  s.meta_ts = snapshot.meta_ts.text;
  s.data_version = snapshot.data_version.text;

  BlockMembersTally change, amount, float_mv, total_mv, turnover, volume_ratio, three_day, five_day, month;
  const SnapshotQuote* top = nullptr;
  // The -999 stands in for a missing change, so that quotes with a value rank above those without
  // one.
  auto top_value = [](const SnapshotQuote& q) { return finite_value(q.change_pct).value_or(-999.0); };
  for (const std::string& member : entry.members) {
    const std::string code = market::six_digit_code(member);
    if (code.empty()) continue;
    // This count rises before the quote lookup and matched_count after it: five usable codes, four
    // of them with quotes, give 5 and 4.
    ++s.member_count;
    auto it = quotes.find(code);
    if (it == quotes.end()) continue;
    const SnapshotQuote& q = it->second;
    ++s.matched_count;
    // Up, down and flat cover just the quotes with a finite change, so their sum can be below
    // matched_count.
    if (auto v = finite_value(q.change_pct)) {
      change.add(v);
      if (*v > 0) ++s.up_count;
      else if (*v < 0) ++s.down_count;
      else ++s.flat_count;
    }
    if (block_members_is_limit_up(q)) ++s.limit_up_count;
    amount.add(q.amount);
    float_mv.add(q.float_market_value);
    total_mv.add(q.total_market_value);
    turnover.add(q.turnover);
    volume_ratio.add(q.volume_ratio);
    three_day.add(q.three_day_change_pct);
    five_day.add(q.five_day_change_pct);
    month.add(q.month_change_pct);
    // Testing for "not greater" gives a tie to the later member: with changes 3.0, 5.0 and 5.0 the
    // third is chosen. If no matched quote has a change, the last one is still named, with
    // top_change_pct none.
    if (!top || !(top_value(*top) > top_value(q))) top = &q;
  }
  s.change_pct = change.mean();
  s.amount = amount.total();
  s.float_market_value = float_mv.total();
  s.total_market_value = total_mv.total();
  // The divisor is matched_count, so quotes without a change lower the ratio: 2 up out of 5
  // matched gives 0.4 even if one of the five has no change. With nothing matched the ratio stays
  // none, which avoids dividing by zero.
  if (s.matched_count) s.up_ratio = static_cast<double>(s.up_count) / static_cast<double>(s.matched_count);
  s.avg_turnover = turnover.mean();
  s.avg_volume_ratio = volume_ratio.mean();
  s.three_day_change_pct = three_day.mean();
  s.five_day_change_pct = five_day.mean();
  s.week_change_pct = s.five_day_change_pct;
  s.month_change_pct = month.mean();
  if (top) {
    s.top_symbol = top->symbol;
    s.top_name = top->name;
    s.top_change_pct = finite_value(top->change_pct);
  }
  return s;
}

namespace {

// The summaries of the current quote map, by catalogue. Entries hold their
// catalogue and quote map, so neither address is reused while kept; a new
// quote map drops the entries of the old one, a new catalogue generation the
// entry of its source and kind.
struct KeptSummaries {
  struct Entry {
    std::shared_ptr<const market::BlockCatalog> catalog;
    std::shared_ptr<const std::vector<BlockSummary>> rows;
  };
  // Guards quotes and entries. The rows are const and shared, so callers can go on reading them
  // after the lock is released.
  std::mutex mutex;
  std::shared_ptr<const market::SnapshotQuotes> quotes;
  std::vector<Entry> entries;
};

KeptSummaries& kept_summaries() {
  static KeptSummaries kept;
  return kept;
}

// One per source and kind in use; more only when catalogues are replaced.
constexpr std::size_t kKeptSummaryLimit = 32;

}  // namespace

// The lock is taken once for the lookup and once for storing, and is not held while blocks are
// aggregated. Two callers that miss together therefore both compute; the later one to store
// replaces the earlier entry, and each returns its own rows.
std::shared_ptr<const std::vector<BlockSummary>> block_summaries(
    const std::shared_ptr<const market::BlockCatalog>& catalog,
    const std::shared_ptr<const market::SnapshotQuotes>& quotes) {
  const bool keep = catalog->source != "user_watch_pool";
  KeptSummaries& kept = kept_summaries();
  if (keep) {
    std::lock_guard lock(kept.mutex);
    // Both tests compare pointers, so equal content in a new object is a miss.
    if (kept.quotes == quotes)
      for (const auto& e : kept.entries)
        if (e.catalog == catalog) return e.rows;
  }
  auto rows = std::make_shared<std::vector<BlockSummary>>();
  rows->reserve(catalog->data.size());
  for (const market::BlockEntry& entry : catalog->data)
    rows->push_back(aggregate_block(entry, quotes->quotes, *quotes->snapshot));
  std::shared_ptr<const std::vector<BlockSummary>> result = std::move(rows);
  if (!keep) return result;
  std::lock_guard lock(kept.mutex);
  // The comparison is repeated because another caller may have stored a different quote map since
  // the lookup. Dropped rows stay alive for callers that still hold them.
  if (kept.quotes != quotes) {
    kept.quotes = quotes;
    kept.entries.clear();
  }
  // A catalogue of the same source and kind replaces its older generation.
  std::erase_if(kept.entries, [&](const KeptSummaries::Entry& e) {
    return e.catalog->source == catalog->source && e.catalog->kind == catalog->kind;
  });
  // Entries are appended, so the front one was stored earliest. The replacement above runs first,
  // so a new generation of a kept catalogue does not push out another one.
  if (kept.entries.size() >= kKeptSummaryLimit) kept.entries.erase(kept.entries.begin());
  kept.entries.push_back({catalog, result});
  return result;
}

MaybeNumber block_summary_metric(const BlockSummary& row, std::string_view metric) {
  if (metric == "change_pct") return row.change_pct;
  if (metric == "amount") return row.amount;
  if (metric == "up_ratio") return row.up_ratio;
  if (metric == "avg_turnover") return row.avg_turnover;
  if (metric == "matched_count") return static_cast<double>(row.matched_count);
  if (metric == "top_change_pct") return row.top_change_pct;
  if (metric == "limit_up_count") return static_cast<double>(row.limit_up_count);
  if (metric == "avg_volume_ratio") return row.avg_volume_ratio;
  if (metric == "month_change_pct") return row.month_change_pct;
  if (metric == "float_market_value") return row.float_market_value;
  if (metric == "total_market_value") return row.total_market_value;
  if (metric == "five_day_change_pct") return row.five_day_change_pct;
  if (metric == "three_day_change_pct") return row.three_day_change_pct;
  if (metric == "week_change_pct") return row.week_change_pct;
  return std::nullopt;
}

// Keys go out in alphabetical order, with each extra slotted into its place when set, so a new key
// needs the matching position.
void append_block_summary_json(std::string& out, const BlockSummary& s, const BlockSummaryExtras& extras) {
  out += '{';
  append_sector_number(out, "amount", s.amount);
  append_sector_number(out, "avg_turnover", s.avg_turnover);
  append_sector_number(out, "avg_volume_ratio", s.avg_volume_ratio);
  append_sector_text(out, "block_id", s.block_id);
  append_sector_text(out, "block_name", s.block_name);
  append_sector_number(out, "change_pct", s.change_pct);
  append_sector_text(out, "chart_symbol", s.chart_symbol);
  append_sector_text(out, "data_version", s.data_version);
  // The text is inserted as it stands, so it must already be complete JSON.
  if (!extras.detail.empty()) append_sector_raw(out, "detail", extras.detail);
  append_sector_uint(out, "down_count", s.down_count);
  append_sector_number(out, "five_day_change_pct", s.five_day_change_pct);
  append_sector_uint(out, "flat_count", s.flat_count);
  append_sector_number(out, "float_market_value", s.float_market_value);
  append_sector_text(out, "kind", s.kind);
  append_sector_text(out, "kind_name", s.kind_name);
  append_sector_uint(out, "limit_up_count", s.limit_up_count);
  append_sector_uint(out, "matched_count", s.matched_count);
  append_sector_uint(out, "member_count", s.member_count);
  if (extras.member_sample_count) append_sector_uint(out, "member_sample_count", *extras.member_sample_count);
  if (extras.members) {
    append_sector_key(out, "members");
    // The callback writes just the array; the comma after it is added here.
    extras.members(out);
    out += ',';
  }
  append_sector_text(out, "meta_ts", s.meta_ts);
  append_sector_number(out, "month_change_pct", s.month_change_pct);
  append_sector_text(out, "name", s.name);
  append_sector_text(out, "quote_ts", s.quote_ts);
  if (extras.rank) append_sector_uint(out, "rank", *extras.rank);
  append_sector_text(out, "source", s.source);
  append_sector_text(out, "source_file", s.source_file);
  append_sector_text(out, "source_name", s.source_name);
  append_sector_number(out, "three_day_change_pct", s.three_day_change_pct);
  append_sector_number(out, "top_change_pct", s.top_change_pct);
  append_sector_text(out, "top_name", s.top_name);
  append_sector_text(out, "top_symbol", s.top_symbol);
  append_sector_number(out, "total_market_value", s.total_market_value);
  append_sector_uint(out, "up_count", s.up_count);
  append_sector_number(out, "up_ratio", s.up_ratio);
  append_sector_number(out, "week_change_pct", s.week_change_pct);
  close_sector_object(out);
}

bool member_metric_less(std::string_view metric, bool descending, const SnapshotQuote& a, const SnapshotQuote& b) {
  return compare_by_metric(market::quote_metric(a, metric), market::quote_metric(b, metric), descending);
}

void sort_rows_by_metric(std::vector<const SnapshotQuote*>& rows, std::string_view metric, bool descending) {
  // The values are looked up once per row, not once per comparison.
  std::vector<std::pair<MaybeNumber, const SnapshotQuote*>> keyed;
  keyed.reserve(rows.size());
  for (const SnapshotQuote* q : rows) keyed.emplace_back(finite_value(market::quote_metric(*q, metric)), q);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return compare_by_metric(a.first, b.first, descending); });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
}

void page_rows(std::vector<const SnapshotQuote*>& rows, std::uint64_t offset, std::uint64_t limit) {
  // Handled first because begin() plus a larger offset would pass the end. With 10 rows, offset 8
  // and limit 5 leave 2 rows, and offset 10 leaves none.
  if (offset >= rows.size()) {
    rows.clear();
    return;
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
  if (rows.size() > limit) rows.resize(limit);
}

std::string normalize_block_kind(std::string_view source, std::string_view kind) {
  const std::string_view trimmed = market::trim_white_space(kind);
  if (!trimmed.empty()) return source == "ths" ? market::ascii_upper(trimmed) : ascii_lower(trimmed);
  if (source == "custom") return "custom";
  if (source == "sw") return "l2";
  if (source == "ths") return "I";
  return "gn";
}

// The block is resolved before the quotes are loaded, so an unknown block fails without that work.
// The summary, detail lists and group counts cover the whole block; offset and limit cut just the
// data array.
Result<std::string> build_block_members(const AppState& state, std::string_view block_id,
                                        const BlockMembersQuery& query) {
  const std::string source = market::normalize_block_source(query.source.value_or("tdx"));
  auto entry = market::resolve_block(state, source, block_id);
  if (!entry) return fail("not_found", "not_found");
  const std::string metric = market::normalize_member_metric(query.metric.value_or("change_pct"));
  const bool ascending = ascii_lower(query.order.value_or("desc")) == "asc";
  const std::uint64_t limit = block_members_clamp_limit(query.limit);
  const std::uint64_t offset = query.offset.value_or(0);
  auto loaded = market::load_snapshot_quotes(state.runtime, market::market_data_now(state));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const market::SnapshotQuotes& quotes = **loaded;
  const market::QuoteSnapshotDocument& snapshot = *quotes.snapshot;

  std::vector<const SnapshotQuote*> rows;
  rows.reserve(entry->members.size());
  for (const std::string& member : entry->members) {
    const std::string code = market::six_digit_code(member);
    if (code.empty()) continue;
    // A member without a quote gets no row and a member listed twice gets two, so the total here
    // equals the summary's matched_count.
    if (auto it = quotes.quotes.find(code); it != quotes.quotes.end()) rows.push_back(&it->second);
  }
  sort_rows_by_metric(rows, metric, !ascending);
  const BlockSummary summary = aggregate_block(*entry, quotes.quotes, snapshot);

  std::vector<const SnapshotQuote*> limit_up;
  std::uint64_t rising = 0, falling = 0;
  BlockMembersTally five_day;
  std::uint64_t five_day_up = 0, five_day_strong = 0;
  for (const SnapshotQuote* q : rows) {
    if (block_members_is_limit_up(*q)) limit_up.push_back(q);
    if (auto v = finite_value(q->change_pct)) {
      if (*v > 0) ++rising;
      if (*v < 0) ++falling;
    }
    // Five-day changes of 6.0, 5.0, 0 and -1.0 give a count of 4, a mean of 2.5, two up and two
    // strong, hence an up ratio of 0.5.
    if (auto v = finite_value(q->five_day_change_pct)) {
      five_day.add(v);
      if (*v > 0) ++five_day_up;
      if (*v >= 5.0) ++five_day_strong;
    }
  }
  // Sorting a copy leaves rows in the requested order for the other lists and the page.
  std::vector<const SnapshotQuote*> by_amount = rows;
  sort_rows_by_metric(by_amount, "amount", true);

  std::string detail = "{\"continuity\":{";
  append_sector_number(detail, "avg_five_day_change_pct", five_day.mean());
  append_sector_uint(detail, "five_day_strong_count", five_day_strong);
  append_sector_number(detail, "five_day_up_ratio",
                       five_day.count ? MaybeNumber(static_cast<double>(five_day_up) / five_day.count) : std::nullopt);
  close_sector_object(detail);
  detail += ',';
  block_members_leader_list(detail, "leaders", rows);
  block_members_leader_list(detail, "limit_up", limit_up);
  block_members_leader_list(detail, "top_amount", by_amount);
  block_members_leader_list(detail, "top_change", rows);
  close_sector_object(detail);

  const std::uint64_t total = rows.size();
  std::string out = "{";
  append_sector_key(out, "block");
  append_block_summary_json(out, summary, BlockSummaryExtras{.detail = detail});
  out += ',';
  append_sector_text(out, "block_id", block_id);
  // Ranks are positions in the whole ordered table, before the page is cut.
  append_sector_key(out, "data");
  out += '[';
  // From total onwards end equals offset, so the loop does not run. Otherwise the sum cannot wrap,
  // since offset is below total and limit is at most 500. With total 45, offset 40 and limit 20,
  // end is 45 and the ranks run from 41 to 45.
  const std::uint64_t end = offset >= total ? offset : std::min(total, offset + limit);
  for (std::uint64_t i = offset; i < end; ++i) {
    if (i != offset) out += ',';
    market::append_snapshot_quote_json(out, *rows[i], i + 1);
  }
  out += "],";
  append_sector_text(out, "data_version", snapshot.data_version.text);
  append_sector_text(out, "error", snapshot.error.text);
  out += "\"groups\":{";
  append_sector_uint(out, "falling", falling);
  append_sector_uint(out, "leaders", std::min<std::uint64_t>(total, 25));
  // Counts the full list, while the limit_up list in detail shows at most eight rows.
  append_sector_uint(out, "limit_up", limit_up.size());
  append_sector_uint(out, "rising", rising);
  append_sector_uint(out, "top_change", std::min<std::uint64_t>(total, 8));
  close_sector_object(out);
  out += ',';
  append_sector_bool(out, "history_metrics", false);
  append_sector_uint(out, "limit", limit);
  append_sector_text(out, "meta_ts", snapshot.meta_ts.text);
  append_sector_text(out, "metric", metric);
  append_sector_uint(out, "offset", offset);
  append_sector_text(out, "order", ascending ? "asc" : "desc");
  append_sector_text(out, "quote_ts", snapshot.quote_ts.text);
  append_sector_text(out, "s", "ok");
  append_sector_text(out, "source", source);
  // An empty source name falls back to the normalised source key.
  append_sector_text(out, "source_name", entry->source_name.empty() ? source : entry->source_name);
  append_sector_uint(out, "total", total);
  close_sector_object(out);
  return out;
}

}  // namespace orv::sectors
