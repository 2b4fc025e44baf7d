// The block member table and the block aggregate: one block of the catalogue
// joined with the disk quote snapshot. The member table lists the merged quote
// row of every member, ordered by a metric and paged, with leader lists; the
// aggregate (BlockSummary) sums up the block in one row that the rankings and
// the other sector views order and show. Everything is computed in process from
// the snapshot and catalogue files (each decoded once per file generation).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}

namespace orv::sectors {

using market::MaybeNumber;
using market::SnapshotQuote;

// The query of a member table (all optional; see build_block_members).
struct BlockMembersQuery {
  std::optional<std::string> source, metric, order;
  std::optional<std::uint64_t> limit, offset;
  std::optional<std::string> force, history_metrics;
};

// The summary row of one block. Numbers are none (written null) when no
// member gave a finite value.
struct BlockSummary {
  std::string block_id, block_name, name, kind, kind_name, source, source_name, source_file, chart_symbol;
  std::uint64_t member_count = 0, matched_count = 0;
  MaybeNumber change_pct, amount, float_market_value, total_market_value;
  std::uint64_t up_count = 0, down_count = 0, flat_count = 0;
  MaybeNumber up_ratio;
  std::uint64_t limit_up_count = 0;
  MaybeNumber avg_turnover, avg_volume_ratio, three_day_change_pct, five_day_change_pct, week_change_pct,
      month_change_pct;
  std::string top_symbol, top_name;
  MaybeNumber top_change_pct;
  std::string quote_ts, meta_ts, data_version;
};

// The summary of `entry` over `quotes` (member codes: the six-digit code of
// each listed member, empty ones dropped, repeats kept) with the texts
// `quote_ts`, `meta_ts` and `data_version` of `snapshot`. Never fails.
BlockSummary aggregate_block(const market::BlockEntry& entry, const market::SnapshotQuoteMap& quotes,
                             const market::QuoteSnapshotDocument& snapshot);

// aggregate_block of every entry of `catalog` over `quotes` (and its
// snapshot), in catalogue order. Kept for the current quote map: a repeated
// call with the same catalogue and quote map returns the same rows, computed
// once (custom catalogues, built anew on every call, are summarised anew).
std::shared_ptr<const std::vector<BlockSummary>> block_summaries(
    const std::shared_ptr<const market::BlockCatalog>& catalog,
    const std::shared_ptr<const market::SnapshotQuotes>& quotes);

// The member of a summary named by a block ranking metric (the counts as
// numbers), or none for any other name.
MaybeNumber block_summary_metric(const BlockSummary& row, std::string_view metric);

// Members that some views add to a summary row (JSON texts where named so).
struct BlockSummaryExtras {
  std::optional<std::uint64_t> rank;
  std::string_view detail;                          // "detail", an object text
  std::optional<std::uint64_t> member_sample_count;
  std::function<void(std::string&)> members;        // writes the "members" array text
};

// Appends the summary as one JSON object, with the extras that are set.
void append_block_summary_json(std::string& out, const BlockSummary& row, const BlockSummaryExtras& extras = {});

// The price-limit percentage that counts as limit-up for a quote: 4.8 for a
// name starting "ST" or containing "*ST" (any case), 19.5 for symbols
// starting 300/301/302/688, 29.0 for symbols starting 8 or 9, else 9.8.
double limit_up_threshold(const SnapshotQuote& quote);

// Whether row `a` goes before row `b` by the member `metric` (see
// compare_by_metric: rows with a value first).
bool member_metric_less(std::string_view metric, bool descending, const SnapshotQuote& a, const SnapshotQuote& b);

// Stable sort of `rows` by member_metric_less.
void sort_rows_by_metric(std::vector<const SnapshotQuote*>& rows, std::string_view metric, bool descending);

// The rows from `offset`, at most `limit` of them (storage reused).
void page_rows(std::vector<const SnapshotQuote*>& rows, std::uint64_t offset, std::uint64_t limit);

// The kind trimmed; ASCII upper-cased for "ths", lower-cased otherwise; empty:
// the source's default ("custom", "l2" for sw, "I" for ths, "gn").
std::string normalize_block_kind(std::string_view source, std::string_view kind);

// The member table reply (a JSON text) of block `block_id` (passed to
// resolve_block unchanged). Fails with message "not_found" when the block does
// not exist, else with the failure of load_snapshot_quotes. Blocking.
Result<std::string> build_block_members(const AppState& state, std::string_view block_id,
                                        const BlockMembersQuery& query);

}  // namespace orv::sectors
