/*
 * Turns a rankings query into a sorted list of block summaries and writes it as JSON.
 * read_block_rankings_query keeps the raw values; rank_blocks normalises them, loads the quotes
 * and then the catalogue, sorts the summaries, sets the ranks and passes the page to the rotation
 * record. block_rankings_json writes that reply, while block_rankings_sidecar_path works from the
 * raw query instead. board_stock_rows is a separate filter over single stocks and uses the date
 * helpers. Nothing is kept in this code between calls.
 */
#include "backend/sectors/block_rankings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend/core/state.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/sector_json.hpp"

namespace orv::sectors {
namespace {

// The names must match the summary members exactly, as the chosen one goes straight to
// block_summary_metric. A name left out here, such as week_change_pct, silently ranks by
// change_pct.
constexpr std::string_view kBlockRankingMetrics[] = {
    "amount",           "up_ratio",           "change_pct",         "avg_turnover",        "matched_count",
    "top_change_pct",   "limit_up_count",     "avg_volume_ratio",   "month_change_pct",    "float_market_value",
    "total_market_value", "five_day_change_pct", "three_day_change_pct"};

// Days since the epoch of a yyyymmdd number, or none when it is no calendar date.
std::optional<std::int64_t> block_rankings_date_days(std::int64_t compact) {
  // The remainder of a negative number is negative and would turn into a huge month or day when
  // cast to unsigned.
  if (compact < 0) return std::nullopt;
  using namespace std::chrono;
  // 20240305 splits into 2024, 202403 % 100 = 3 and 20240305 % 100 = 5.
  const year_month_day ymd{year(static_cast<int>(compact / 10000)), month(static_cast<unsigned>(compact / 100 % 100)),
                           day(static_cast<unsigned>(compact % 100))};
  // Eight digits need not form a date: 20230230 has fitting parts but no such day.
  if (!ymd.ok()) return std::nullopt;
  // Day counts can be subtracted across month ends: 20240229 to 20240301 is 1 day, while the plain
  // numbers differ by 72.
  return sys_days(ymd).time_since_epoch().count();
}

// Today's date at UTC+8 as a yyyymmdd number. 16:30 UTC on 4 March 2024 is already 00:30 on the
// 5th there, giving 20240305.
std::int64_t block_rankings_china_today(market::WallTime now) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(now.time_since_epoch()).count() + 8 * 3600;
  // Integer division cuts towards zero, so times before 1970 are shifted to round down: -1 second
  // gives (-1 - 86399) / 86400 = -1, the day before the epoch, not day 0.
  const sys_days day{days(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400)};
  const year_month_day ymd(day);
  return static_cast<int>(ymd.year()) * 10000 + static_cast<unsigned>(ymd.month()) * 100 +
         static_cast<unsigned>(ymd.day());
}

}  // namespace

http::Extracted<BlockRankingsQuery> read_block_rankings_query(std::string_view raw_query) {
  // The order of the keys fixes the indexes used below: v[4] is limit, v[5] is offset and v[6] is
  // force. Move a key and its index has to move with it.
  static constexpr std::string_view kKeys[] = {"source", "kind", "metric", "order", "limit", "offset", "force"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  BlockRankingsQuery q;
  q.source = std::move(v[0]);
  q.kind = std::move(v[1]);
  q.metric = std::move(v[2]);
  q.order = std::move(v[3]);
  for (int i : {4, 5}) {
    // An absent number stays unset, so that rank_blocks can apply its default and the sidecar path
    // can leave the key out. A key given with an empty value is present and gets parsed.
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n) return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 4 ? q.limit : q.offset) = *n;
  }
  // Kept as text and not judged here; rank_blocks does not read it, so the caller has to decide on
  // forwarding before ranking.
  q.force = std::move(v[6]);
  return q;
}

// The span points into `rows`: it is valid while the reply lives and its rows are not changed. The
// offset test also keeps the unsigned subtraction below from wrapping; offset 1 with limit 100
// over 6 rows gives 5.
std::span<const RankedBlock> BlockRankingsReply::page() const {
  if (!ready || offset >= rows.size()) return {};
  const std::size_t n = std::min<std::uint64_t>(limit, rows.size() - offset);
  return std::span<const RankedBlock>(rows).subspan(offset, n);
}

// Trimmed but case-sensitive: " amount " is kept, "Amount" becomes "change_pct".
std::string normalize_block_ranking_metric(std::string_view metric) {
  const std::string_view trimmed = market::trim_white_space(metric);
  for (std::string_view m : kBlockRankingMetrics)
    if (m == trimmed) return std::string(m);
  return "change_pct";
}

Result<BlockRankingsReply> rank_blocks(const AppState& state, const BlockRankingsQuery& query) {
  BlockRankingsReply r;
  r.source = market::normalize_block_source(query.source.value_or("tdx"));
  // The source has to be normalised first, because the default kind and its letter case depend on
  // it.
  r.kind = normalize_block_kind(r.source, query.kind.value_or(""));
  r.metric = normalize_block_ranking_metric(query.metric.value_or("change_pct"));
  // Case is ignored but spaces are not trimmed, so " asc" and any other text mean desc.
  r.order = ascii_lower(query.order.value_or("desc")) == "asc" ? "asc" : "desc";
  const std::uint64_t limit = query.limit.value_or(100);
  // 0 becomes 1 and 1000 becomes 300. The offset below is not clamped; one past the end gives an
  // empty page.
  r.limit = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 300);
  r.offset = query.offset.value_or(0);

  // Read once, so the quotes and the rotation entry are worked out for the same moment.
  const market::WallTime now = market::market_data_now(state);
  auto loaded = market::load_snapshot_quotes(state.runtime, now);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto loaded_catalog = market::load_block_catalog(state, r.source, r.kind);
  if (!loaded_catalog) return std::unexpected(std::move(loaded_catalog.error()));
  // Borrowed from loaded_catalog, as the snapshot is from loaded; both have to outlive the work
  // below.
  const market::BlockCatalog* catalog = loaded_catalog->get();
  const market::QuoteSnapshotDocument& snapshot = *(*loaded)->snapshot;

  r.source_name = block_source_name(*catalog);
  const auto summaries = block_summaries(*loaded_catalog, *loaded);
  // One block with a finite change is enough; without any, the ranking would have nothing to order
  // by.
  const bool any_change = std::any_of(summaries->begin(), summaries->end(), [](const BlockSummary& s) {
    return finite_value(s.change_pct).has_value();
  });
  r.quote_ts = snapshot.quote_ts.text;
  // The catalogue's update time stands in when the snapshot has no time or version of its own.
  r.meta_ts = snapshot.meta_ts.text.empty() ? catalog->updated_at : snapshot.meta_ts.text;
  r.data_version = snapshot.data_version.text.empty() ? catalog->updated_at : snapshot.data_version.text;
  if (snapshot.active.present) r.active = snapshot.active.json;
  if (snapshot.refreshing.present) r.refreshing = snapshot.refreshing.json;
  // Settles the form of the whole reply: page() gives nothing and the JSON total is 0 while this
  // is false.
  r.ready = !r.quote_ts.empty() && any_change;
  const std::string_view snapshot_note = snapshot.error.text;
  if (!r.ready) {
    // The catalogue's note comes first. The placeholder text is used when the snapshot gives no
    // reason of its own.
    const std::string_view notes[] = {catalog->error, snapshot_note.empty() ? "等待行情快照" : snapshot_note};
    r.error = join_nonempty_texts(notes);
    r.rows.reserve(summaries->size());
    // All blocks are still returned, with rank 0 for unranked, though page() hides them. The
    // return below comes before the rotation call, so a waiting reply is not recorded.
    for (const BlockSummary& summary : *summaries) r.rows.push_back(RankedBlock{summary, 0});
    return r;
  }
  const std::string_view notes[] = {catalog->error, snapshot_note};
  r.error = join_nonempty_texts(notes);

  // Values looked up once per block; stable, so equal values keep catalogue order.
  std::vector<std::pair<MaybeNumber, std::size_t>> keyed;
  keyed.reserve(summaries->size());
  // finite_value turns NaN into no value before sorting; a NaN compared directly would break the
  // strict ordering that stable_sort requires.
  for (std::size_t i = 0; i < summaries->size(); ++i)
    keyed.emplace_back(finite_value(block_summary_metric((*summaries)[i], r.metric)), i);
  const bool descending = r.order == "desc";
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return compare_by_metric(a.first, b.first, descending); });
  r.rows.reserve(keyed.size());
  for (const auto& k : keyed) r.rows.push_back(RankedBlock{(*summaries)[k.second], 0});
  // Ranks count from the whole list: offset 1 with limit 2 gives ranks 2 and 3. Rows off the page
  // keep 0.
  for (std::uint64_t p = r.offset; p < r.rows.size() && p < r.offset + r.limit; ++p) r.rows[p].rank = p + 1;

  // Has to come after the ranks are set, since it holds a span over r.rows; the rows must stay as
  // they are until the append returns.
  const RotationRankingView view{r.source, r.kind, r.metric, r.order, r.quote_ts, r.meta_ts, r.offset, r.page()};
  // Called for each ready ranking, whatever its metric, order or offset. Which of them become an
  // entry is decided inside that call, not here.
  append_rotation_snapshot(state.runtime.app_data_dir, view, now, market::local_rfc3339(now));
  return r;
}

// Members are written by hand in byte order of their names, so a new one belongs at its sorted
// place, not at the end.
std::string block_rankings_json(const BlockRankingsReply& r, std::string_view bands) {
  std::string out = "{";
  append_sector_raw(out, "active", r.active);
  if (!bands.empty()) append_sector_raw(out, "bands", bands);
  append_sector_key(out, "data");
  out += '[';
  bool first = true;
  for (const RankedBlock& row : r.page()) {
    if (!first) out += ',';
    first = false;
    append_block_summary_json(out, row.summary, BlockSummaryExtras{.rank = row.rank});
  }
  // The array is built by hand, so the comma that parts it from the next member is added here too.
  out += "],";
  append_sector_text(out, "data_version", r.data_version);
  append_sector_text(out, "error", r.error);
  append_sector_text(out, "kind", r.kind);
  append_sector_uint(out, "limit", r.limit);
  append_sector_text(out, "meta_ts", r.meta_ts);
  append_sector_text(out, "metric", r.metric);
  append_sector_uint(out, "offset", r.offset);
  append_sector_text(out, "order", r.order);
  append_sector_text(out, "quote_ts", r.quote_ts);
  append_sector_raw(out, "refreshing", r.refreshing);
  append_sector_text(out, "s", "ok");
  append_sector_text(out, "source", r.source);
  append_sector_text(out, "source_name", r.source_name);
  // A waiting reply does hold rows, so their number must not be given as the total.
  append_sector_uint(out, "total", r.ready ? r.rows.size() : 0);
  if (!bands.empty()) append_sector_text(out, "view", "terrain");
  close_sector_object(out);
  return out;
}

// Uses the values as they came, not the normalised ones: limit=1000 is passed on as 1000 and " a"
// as "%20a". The default kind is gn for any source, also where normalize_block_kind would choose
// another.
std::string block_rankings_sidecar_path(const BlockRankingsQuery& q) {
  std::string path = "/market/blocks/rankings?source=" + percent_encode_component(q.source.value_or("tdx")) +
                     "&kind=" + percent_encode_component(q.kind.value_or("gn")) +
                     "&metric=" + percent_encode_component(q.metric.value_or("change_pct")) +
                     "&order=" + percent_encode_component(q.order.value_or("desc"));
  if (q.limit) path += "&limit=" + std::to_string(*q.limit);
  if (q.offset) path += "&offset=" + std::to_string(*q.offset);
  // Fixed text; the query's own force value is not looked at.
  path += "&force=1";
  return path;
}

std::string join_nonempty_texts(std::span<const std::string_view> texts) {
  std::string out;
  for (std::string_view t : texts) {
    const std::string_view trimmed = market::trim_white_space(t);
    if (trimmed.empty()) continue;
    // The separator is added just before a further text, so blank ones leave no stray ";": " a ",
    // "" and "b" give "a;b".
    if (!out.empty()) out += ';';
    out += trimmed;
  }
  return out;
}

// Names are trimmed before the test, so one made of spaces counts as missing.
std::string block_source_name(const market::BlockCatalog& catalog) {
  std::string_view name = market::trim_white_space(catalog.source_name);
  if (!name.empty()) return std::string(name);
  std::string_view source = market::trim_white_space(catalog.source);
  if (!source.empty()) return std::string(source);
  return "板块";
}

// Works on "20240305" and "2024-03-05 09:30" alike, as it stops at the eighth digit and never
// reaches the time. "2024-3-5" has six digits and gives none. The result may be no real date;
// block_rankings_date_days checks that.
std::optional<std::int64_t> parse_compact_date(std::string_view text) {
  std::int64_t value = 0;
  int digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    value = value * 10 + (c - '0');
    if (++digits == 8) return value;
  }
  return std::nullopt;
}

MaybeNumber stock_ranking_metric(const SnapshotQuote& quote, std::string_view metric) {
  // Handled here so that stock rankings accept it; other names go to quote_metric.
  if (metric == "pe") return quote.pe;
  return market::quote_metric(quote, metric);
}

void board_stock_rows(const market::QuoteSnapshotDocument& snapshot, const std::unordered_set<std::string>& members,
                      const std::function<const SnapshotQuote&(std::size_t)>& merged, std::string_view metric,
                      std::string_view quote_ts, market::WallTime now,
                      const std::function<void(const SnapshotQuote&)>& yield) {
  if (members.empty()) return;
  std::optional<std::int64_t> reference = parse_compact_date(quote_ts);
  // Today is used when the quote time has fewer than eight digits. Eight digits that form no date
  // leave reference_days empty instead, and the listing filter below is then skipped.
  if (!reference) reference = block_rankings_china_today(now);
  const std::optional<std::int64_t> reference_days = block_rankings_date_days(*reference);
  const bool change_bound = metric == "change_pct" || metric == "amplitude" || metric == "open_change_pct";
  for (std::size_t i = 0; i < snapshot.rows.size(); ++i) {
    const market::SnapshotRow& row = snapshot.rows[i];
    // Membership is tested before merged(i) is called, so rows outside the board cost no merge.
    if (row.code.empty() || !members.contains(row.code)) continue;
    const SnapshotQuote& q = merged(i);
    const std::string status = ascii_lower(q.status);
    if (!status.empty() && status != "l" && status != "active") continue;
    auto price = finite_value(q.price);
    auto prev_close = finite_value(q.prev_close);
    if (!price || !prev_close || *price <= 0 || *prev_close <= 0) continue;
    // A listing date that is missing or cannot be read keeps the stock in.
    if (auto listed = parse_compact_date(q.list_date); listed && reference_days) {
      if (auto listed_days = block_rankings_date_days(*listed)) {
        const std::int64_t age = *reference_days - *listed_days;
        // Both ends are dropped: listed 20240301, a reference of 20240308 gives age 7 and is
        // dropped, 20240309 gives 8 and is kept. A listing date after the reference gives a
        // negative age and is kept too.
        if (age >= 0 && age <= 7) continue;
      }
    }
    if (change_bound) {
      auto change = finite_value(q.change_pct);
      // For these metrics a missing change drops the stock as well, even when its amplitude or
      // opening change has a value.
      if (!change || std::abs(*change) > 31.5) continue;
    }
    if (!finite_value(stock_ranking_metric(q, metric))) continue;
    yield(q);
  }
}

}  // namespace orv::sectors
