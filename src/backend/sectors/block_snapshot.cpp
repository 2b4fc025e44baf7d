/*
 * Builds the block snapshot and bubble replies from the loaded quotes and a block catalog. The
 * query text becomes a BlockSnapshotQuery, aggregate_block_snapshot turns that into a reply with
 * ordered, ranked rows and sampled members, and one of two JSON writers puts it out. The sampled
 * members are pointers into the quotes, so the reply keeps hold of those quotes until it has been
 * written. Both writers share the outer object and the member writer and differ in the row fields.
 * A further function builds the request path for the sidecar's star map from the same query.
 */
#include "backend/sectors/block_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "backend/core/state.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/block_rankings.hpp"
#include "backend/sectors/sector_json.hpp"

namespace orv::sectors {
namespace {

// Any other metric name means change_pct, the same fallback aggregate_block_snapshot applies to
// the query.
MaybeNumber block_snapshot_metric(const BlockSummary& s, std::string_view metric) {
  if (metric == "three_day_change_pct") return s.three_day_change_pct;
  if (metric == "five_day_change_pct") return s.five_day_change_pct;
  if (metric == "month_change_pct") return s.month_change_pct;
  return s.change_pct;
}

// Stable order by `value`: rows with a value first, by size.
template <class T, class Value>
std::vector<T> block_snapshot_ordered(std::vector<T> rows, Value value, bool descending) {
  // Stability matters for ties: rows with equal values keep the order they came in, so the same
  // input gives the same reply. The rows are taken by value, and a caller can pass a copy or move
  // its list in.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const T& a, const T& b) { return compare_by_metric(value(a), value(b), descending); });
  return rows;
}

// Must depend on nothing but the quote, because BlockSnapshotMemberWriter copies this text for
// later samples of it.
void block_snapshot_sample_json(std::string& out, const SnapshotQuote& q) {
  out += '{';
  append_sector_number(out, "amount", q.amount);
  append_sector_number(out, "change_pct", q.change_pct);
  append_sector_number(out, "five_day_change_pct", q.five_day_change_pct);
  append_sector_number(out, "float_market_value", q.float_market_value);
  append_sector_number(out, "month_change_pct", q.month_change_pct);
  append_sector_text(out, "name", q.name);
  append_sector_number(out, "price", q.price);
  append_sector_text(out, "symbol", q.symbol);
  append_sector_number(out, "three_day_change_pct", q.three_day_change_pct);
  append_sector_number(out, "total_market_value", q.total_market_value);
  append_sector_number(out, "volume_ratio", q.volume_ratio);
  close_sector_object(out);
}

// Writes member samples into the reply's buffer. A quote that several blocks
// sample is written once; later samples copy its text from earlier in the
// buffer (a quote's text depends on the quote alone).
class BlockSnapshotMemberWriter {
 public:
  // Text already in the buffer must stay where it is while the writer is in use, since later
  // samples are found by their offset. Appending is fine.
  explicit BlockSnapshotMemberWriter(std::string& out) : out_(out) {}

  // `[sample,...]` of the row's members.
  void write(const BlockSnapshotRow& row) {
    out_ += '[';
    for (std::size_t i = 0; i < row.members.size(); ++i) {
      if (i) out_ += ',';
      sample(*row.members[i]);
    }
    out_ += ']';
  }

 private:
  void sample(const SnapshotQuote& q) {
    // Quotes are recognised by address, so this shares text between blocks that point to the same
    // quote object.
    auto [it, first] = written_.try_emplace(&q, std::size_t{0}, std::size_t{0});
    if (first) {
      // An offset and a length survive a reallocation of the buffer; a pointer or string_view
      // would not.
      const std::size_t at = out_.size();
      block_snapshot_sample_json(out_, q);
      it->second = {at, out_.size() - at};
      return;
    }
    // Growth at least doubles the capacity, which keeps repeated copies cheap. With 1000 bytes of
    // capacity, 900 used and a sample of 300, the room becomes 2000 and not 1200.
    const auto [at, size] = it->second;
    // Room first, so the copy's source stays in the buffer it is copied into.
    if (out_.capacity() - out_.size() < size) out_.reserve(std::max(out_.capacity() * 2, out_.size() + size));
    out_.append(out_.data() + at, size);
  }

  std::string& out_;
  // Quote to the offset and length of its first text in the buffer.
  std::unordered_map<const SnapshotQuote*, std::pair<std::size_t, std::size_t>> written_;
};

// A first room for a reply of `rows`: about what the fixture's replies take.
std::size_t block_snapshot_room(const BlockSnapshotReply& r) {
  // Only a starting size; a longer reply still grows the string. Two rows of ten members reserve
  // 1024 + 2 * (1024 + 3200) = 9472 bytes.
  std::size_t room = 1024;
  for (const BlockSnapshotRow& row : r.data) room += 1024 + row.members.size() * 320;
  return room;
}

// The reply around "data" (written by `write_data`), with "view" when given.
template <class WriteData>
std::string block_snapshot_reply_json(const BlockSnapshotReply& r, WriteData&& write_data, std::string_view view) {
  std::string out;
  out.reserve(block_snapshot_room(r));
  out += '{';
  append_sector_raw(out, "active", r.active);
  append_sector_key(out, "data");
  // The callback writes one complete JSON value without a trailing comma, which is why the comma
  // follows here.
  write_data(out);
  out += ',';
  append_sector_text(out, "data_version", r.data_version);
  append_sector_text(out, "error", r.error);
  append_sector_bool(out, "history_metrics", false);
  append_sector_text(out, "kind", r.kind);
  append_sector_uint(out, "limit", r.limit);
  append_sector_uint(out, "member_limit", r.member_limit);
  append_sector_text(out, "meta_ts", r.meta_ts);
  append_sector_text(out, "metric", r.metric);
  append_sector_text(out, "quote_ts", r.quote_ts);
  append_sector_text(out, "range", r.range);
  append_sector_raw(out, "refreshing", r.refreshing);
  // An error text alone doesn't make the reply an error: with rows present it is still "ok". Only
  // a reply without rows and with an error text says "error".
  append_sector_text(out, "s", !r.data.empty() || r.error.empty() ? "ok" : "error");
  append_sector_text(out, "source", r.source);
  append_sector_text(out, "source_name", r.source_name);
  append_sector_uint(out, "total", r.total);
  // Left out of the plain snapshot, which passes an empty view.
  if (!view.empty()) append_sector_text(out, "view", view);
  close_sector_object(out);
  return out;
}

}  // namespace

http::Extracted<BlockSnapshotQuery> read_block_snapshot_query(std::string_view raw_query) {
  // The order is a contract with the code below, which picks the values by index: 0 to 5 are
  // texts, 6 and 7 the two limits.
  static constexpr std::string_view kKeys[] = {"source", "kind",  "range", "metric",
                                               "force",  "history_metrics", "limit", "member_limit"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  BlockSnapshotQuery q;
  q.source = std::move(v[0]);
  q.kind = std::move(v[1]);
  q.range = std::move(v[2]);
  q.metric = std::move(v[3]);
  q.force = std::move(v[4]);
  q.history_metrics = std::move(v[5]);
  // An absent limit stays unset and gets its default in aggregate_block_snapshot. One that doesn't
  // parse rejects the whole query, with the key's name in the message.
  for (int i : {6, 7}) {
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n) return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 6 ? q.limit : q.member_limit) = *n;
  }
  return q;
}

// Looks members up by their six-digit code and leaves out those without a quote. The order of the
// members is kept and repeats stay in. The pointers lead into the map, which must outlive the
// result.
std::vector<const SnapshotQuote*> block_member_quotes(const market::BlockEntry& entry,
                                                      const market::SnapshotQuoteMap& quotes) {
  std::vector<const SnapshotQuote*> out;
  for (const std::string& m : entry.members)
    if (auto it = quotes.find(market::six_digit_code(m)); it != quotes.end()) out.push_back(&it->second);
  return out;
}

// Picks up to n members that stand out: by amount, by largest rise, by largest fall, by float
// market value. Places still free are filled in the members' own order. Earlier cuts have
// priority: at n = 12 the amount cut may take 10 places, leaving 2 for the rest.
std::vector<const SnapshotQuote*> sample_block_members(const std::vector<const SnapshotQuote*>& members,
                                                       std::uint64_t n) {
  if (n == 0) return {};
  // A list that already fits is returned as it is, in its own order and without the symbol checks
  // below.
  if (members.size() <= n) return members;
  using Q = const SnapshotQuote*;
  // One ordering and how many of its first quotes to look at. For n = 64 the cuts look at 21, 16,
  // 16 and 12 quotes.
  struct Cut {
    MaybeNumber SnapshotQuote::*key;
    bool descending;
    std::uint64_t k;
  } cuts[] = {{&SnapshotQuote::amount, true, std::max<std::uint64_t>(n / 3, 10)},
              {&SnapshotQuote::change_pct, true, std::max<std::uint64_t>(n / 4, 8)},
              {&SnapshotQuote::change_pct, false, std::max<std::uint64_t>(n / 4, 8)},
              {&SnapshotQuote::float_market_value, true, std::max<std::uint64_t>(n / 5, 8)}};
  std::vector<Q> out;
  // The views point to the quotes' own symbols, which outlive this set.
  std::unordered_set<std::string_view> taken;
  auto take = [&](Q q) {
    // A quote without a symbol, or with one already taken, is passed over and uses no place in the
    // result.
    if (out.size() < n && !q->symbol.empty() && taken.insert(q->symbol).second) out.push_back(q);
  };
  for (const Cut& c : cuts) {
    auto ordered = block_snapshot_ordered(members, [&](Q q) { return q->*c.key; }, c.descending);
    // The bound counts positions looked at, not quotes added. A quote that an earlier cut took
    // uses up a position here, which leaves room for the fill below.
    for (std::size_t i = 0; i < ordered.size() && i < c.k && out.size() < n; ++i) take(ordered[i]);
  }
  for (std::size_t i = 0; i < members.size() && out.size() < n; ++i) take(members[i]);
  return out;
}

// Settles the query's values, loads quotes and catalog, collects the rows, then orders, cuts and
// ranks them and samples their members. A failed load is returned as an error. Data that is loaded
// but not yet usable gives a normal reply with no rows and an error text.
Result<BlockSnapshotReply> aggregate_block_snapshot(const AppState& state, const BlockSnapshotQuery& query) {
  BlockSnapshotReply r;
  r.source = market::normalize_block_source(query.source.value_or("tdx"));
  r.kind = normalize_block_kind(r.source, query.kind.value_or(""));
  r.range = query.range.value_or("balanced");
  const std::string metric = std::string(market::trim_white_space(query.metric.value_or("change_pct")));
  r.metric = metric == "three_day_change_pct" || metric == "five_day_change_pct" || metric == "month_change_pct"
                 ? metric
                 : "change_pct";
  // Out-of-range limits are moved to the nearest bound and not rejected: 5 becomes 10, 1000
  // becomes 300.
  r.limit = std::clamp<std::uint64_t>(query.limit.value_or(80), 10, 300);
  const std::uint64_t member_limit = query.member_limit.value_or(64);
  // Zero keeps its own meaning, no members at all, so it must bypass the clamp that would raise it
  // to 12.
  r.member_limit = member_limit == 0 ? 0 : std::clamp<std::uint64_t>(member_limit, 12, 120);

  auto loaded = market::load_snapshot_quotes(state.runtime, market::market_data_now(state));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto loaded_catalog = market::load_block_catalog(state, r.source, r.kind);
  if (!loaded_catalog) return std::unexpected(std::move(loaded_catalog.error()));
  const market::BlockCatalog* catalog = loaded_catalog->get();
  // The rows' member pointers lead into these quotes, so the reply has to hold them too.
  r.quotes = *loaded;
  const market::QuoteSnapshotDocument& snapshot = *r.quotes->snapshot;

  // collect_block_summaries: rows with a block id, each remembering its entry (a later one wins).
  const auto summaries = block_summaries(*loaded_catalog, *loaded);
  std::vector<BlockSnapshotRow> rows;
  // The keys are views of the catalog's ids; the catalog is held by loaded_catalog until the
  // function returns.
  std::unordered_map<std::string_view, const market::BlockEntry*> entries;
  // Summaries and catalog entries are matched by index, so skipping must happen inside this loop
  // and not by filtering one list beforehand.
  for (std::size_t i = 0; i < catalog->data.size(); ++i) {
    const BlockSummary& s = (*summaries)[i];
    if (market::trim_white_space(s.block_id).empty()) continue;
    // With a repeated id both rows stay, and both sample the members of the later entry.
    entries.insert_or_assign(catalog->data[i].block_id, &catalog->data[i]);
    rows.push_back(BlockSnapshotRow{s, 0, {}});
  }
  // Counted before any cut, so total can be larger than the number of rows returned.
  r.total = rows.size();
  r.source_name = block_source_name(*catalog);
  r.quote_ts = snapshot.quote_ts.text;
  r.meta_ts = snapshot.meta_ts.text.empty() ? catalog->updated_at : snapshot.meta_ts.text;
  r.data_version = snapshot.data_version.text.empty() ? catalog->updated_at : snapshot.data_version.text;
  if (snapshot.active.present) r.active = snapshot.active.json;
  if (snapshot.refreshing.present) r.refreshing = snapshot.refreshing.json;

  // Ready means a quote time and at least one block with a finite change_pct. Without the second
  // part the ordering would have nothing to work on.
  const bool ready = !r.quote_ts.empty() && std::any_of(rows.begin(), rows.end(), [](const BlockSnapshotRow& row) {
    return finite_value(row.summary.change_pct).has_value();
  });
  const std::string_view snapshot_note = snapshot.error.text;
  // A reason given by the snapshot is preferred; the waiting text fills in only when there is
  // none. The catalog's error is reported even when the data is ready.
  const std::string_view notes[] = {catalog->error, !ready && snapshot_note.empty() ? "等待行情快照" : snapshot_note};
  r.error = join_nonempty_texts(notes);
  // The header fields are filled by now and the error text isn't empty, so the JSON says "error"
  // with an empty data list.
  if (!ready) return r;

  // If no row has a value for the requested metric, the order falls back to change_pct while
  // r.metric still names the requested one.
  std::string order_metric = r.metric;
  if (order_metric != "change_pct" && std::none_of(rows.begin(), rows.end(), [&](const BlockSnapshotRow& row) {
        return finite_value(block_snapshot_metric(row.summary, order_metric)).has_value();
      }))
    order_metric = "change_pct";
  auto value = [&](const BlockSnapshotRow& row) { return block_snapshot_metric(row.summary, order_metric); };
  // Just the choice below uses the trimmed lower-case form; the reply carries the range as it was
  // given.
  const std::string range = ascii_lower(market::trim_white_space(r.range));
  if (range == "balanced") {
    // This call copies the rows and the next one moves them, so the two can't change places. Each
    // list then owns its rows, and moving one out leaves the other list whole.
    auto descending = block_snapshot_ordered(rows, value, true);
    auto ascending = block_snapshot_ordered(std::move(rows), value, false);
    std::unordered_set<std::string> taken;
    for (auto* list : {&descending, &ascending})
      for (std::size_t i = 0; i < list->size() && i < r.limit; ++i) {
        // Takes the top of the descending list, then the bottom rows not taken yet, up to twice
        // the limit. With 15 blocks with distinct ids and values and a limit of 10, the first list
        // gives places 1 to 10, and the second adds 15, 14, 13, 12 and 11.
        BlockSnapshotRow& row = (*list)[i];
        if (!row.summary.block_id.empty() && taken.insert(row.summary.block_id).second)
          r.data.push_back(std::move(row));
      }
  } else {
    // Any range other than "balanced" and "all" gives the top rows up to the limit; "all" ignores
    // the limit.
    r.data = block_snapshot_ordered(std::move(rows), value, true);
    if (range != "all" && r.data.size() > r.limit) r.data.resize(r.limit);
  }
  for (std::size_t i = 0; i < r.data.size(); ++i) {
    BlockSnapshotRow& row = r.data[i];
    // The rank is the position in the reply. For a balanced range it runs on into the lowest rows,
    // so in the example above rank 11 is the lowest block.
    row.rank = i + 1;
    if (auto it = entries.find(row.summary.block_id); it != entries.end())
      row.members = sample_block_members(block_member_quotes(*it->second, r.quotes->quotes), r.member_limit);
  }
  return r;
}

std::string block_snapshot_json(const BlockSnapshotReply& r) {
  return block_snapshot_reply_json(
      r,
      [&](std::string& out) {
        // One writer for the whole reply, so that blocks sharing a quote also share its text.
        BlockSnapshotMemberWriter members(out);
        out += '[';
        for (std::size_t i = 0; i < r.data.size(); ++i) {
          if (i) out += ',';
          const BlockSnapshotRow& row = r.data[i];
          // The callback ignores its argument because the member writer already holds this same
          // buffer.
          append_block_summary_json(out, row.summary,
                                    BlockSummaryExtras{.rank = row.rank,
                                                       .member_sample_count = row.members.size(),
                                                       .members = [&](std::string&) { members.write(row); }});
        }
        out += ']';
      },
      {});
}

// The square root of the amount, or of the market value when the amount is missing or not
// positive, rounded to four decimals: an amount of 2 gives 1.4142. The total market value is used
// only if the float value isn't finite; a float value of zero stays zero.
MaybeNumber bubble_size(const BlockSummary& row) {
  const double a = std::max(finite_value(row.amount).value_or(0.0), 0.0);
  MaybeNumber v = finite_value(row.float_market_value);
  if (!v) v = finite_value(row.total_market_value);
  const double m = v ? std::sqrt(std::max(*v, 0.0)) : 0.0;
  const double raw = a > 0 ? std::sqrt(a) : m;
  return finite_value(std::round(raw * 10000) / 10000);
}

std::string block_bubble_json(const BlockSnapshotReply& r) {
  return block_snapshot_reply_json(
      r,
      [&](std::string& data) {
        BlockSnapshotMemberWriter members(data);
        data += '[';
        for (std::size_t i = 0; i < r.data.size(); ++i) {
          const BlockSnapshotRow& row = r.data[i];
          const BlockSummary& s = row.summary;
          if (i) data += ',';
          data += '{';
          append_sector_number(data, "amount", s.amount);
          append_sector_text(data, "block_id", s.block_id);
          append_sector_text(data, "block_name", s.block_name);
          append_sector_number(data, "change_pct", s.change_pct);
          append_sector_text(data, "kind", s.kind);
          append_sector_uint(data, "matched_count", s.matched_count);
          append_sector_uint(data, "member_count", s.member_count);
          append_sector_key(data, "members");
          members.write(row);
          // The member writer ends at its closing bracket, so the separator is added here.
          data += ',';
          append_sector_text(data, "name", s.name);
          append_sector_uint(data, "rank", row.rank);
          append_sector_number(data, "size", bubble_size(s));
          append_sector_text(data, "source", s.source);
          append_sector_number(data, "top_change_pct", s.top_change_pct);
          append_sector_text(data, "top_name", s.top_name);
          append_sector_text(data, "top_symbol", s.top_symbol);
          append_sector_number(data, "up_ratio", s.up_ratio);
          // A plot position needs a number, so missing values become 0 for x and y, while
          // change_pct above stays null and keeps the difference visible.
          append_sector_number(data, "x", finite_value(s.change_pct).value_or(0.0));
          append_sector_number(data, "y", finite_value(s.avg_volume_ratio).value_or(0.0));
          close_sector_object(data);
        }
        data += ']';
      },
      "bubble");
}

// Passes the query on with defaults for missing texts, percent-encoded so that a value can't break
// into other parameters. Limits are sent as given, without the clamping of
// aggregate_block_snapshot, and are left out when unset. force=1 is sent whatever the query says.
std::string star_map_sidecar_path(const BlockSnapshotQuery& q) {
  std::string path = "/market/blocks/star-map?source=" + percent_encode_component(q.source.value_or("tdx")) +
                     "&kind=" + percent_encode_component(q.kind.value_or("gn")) +
                     "&range=" + percent_encode_component(q.range.value_or("balanced")) +
                     "&metric=" + percent_encode_component(q.metric.value_or("change_pct"));
  if (q.limit) path += "&limit=" + std::to_string(*q.limit);
  if (q.member_limit) path += "&member_limit=" + std::to_string(*q.member_limit);
  path += "&force=1";
  // Sent only for exactly "1"; any other value is treated like an absent one.
  if (q.history_metrics == "1") path += "&history_metrics=1";
  return path;
}

}  // namespace orv::sectors
