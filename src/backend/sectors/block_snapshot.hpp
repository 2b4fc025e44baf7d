// The block snapshot aggregation behind the bubble and star-map views: the
// block summaries of one catalogue, a selection of them by range (strongest
// and weakest, all, or the top), each with a sample of its member quotes, and
// the bubble form of the same rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/sectors/block_members.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv {
struct AppState;
}

namespace orv::sectors {

struct BlockSnapshotQuery {
  std::optional<std::string> source, kind, range, metric, force, history_metrics;
  std::optional<std::uint64_t> limit, member_limit;
};

// Reads the eight keys; a repeated key or a limit/member_limit that is not an
// unsigned decimal is the 400 rejection.
http::Extracted<BlockSnapshotQuery> read_block_snapshot_query(std::string_view raw_query);

// One selected block: its summary, its 1-based rank and its member sample.
struct BlockSnapshotRow {
  BlockSummary summary;
  std::uint64_t rank = 0;
  std::vector<const SnapshotQuote*> members;
};

struct BlockSnapshotReply {
  std::shared_ptr<const market::SnapshotQuotes> quotes;  // keeps the member quotes alive
  std::string source, source_name, kind, range, metric;
  std::uint64_t limit = 80, member_limit = 64, total = 0;
  std::string quote_ts, meta_ts, data_version, error;
  std::string active = "false", refreshing = "false";
  std::vector<BlockSnapshotRow> data;
};

// The quotes of an entry's members in order (repeats kept, unquoted skipped).
std::vector<const SnapshotQuote*> block_member_quotes(const market::BlockEntry& entry,
                                                      const market::SnapshotQuoteMap& quotes);

// At most `n` of `members`: all when they fit, else the leaders by amount,
// change (both ends) and float market value, then the rest in order.
std::vector<const SnapshotQuote*> sample_block_members(const std::vector<const SnapshotQuote*>& members,
                                                       std::uint64_t n);

// Fails with the failure of load_snapshot_quotes or build_block_catalog.
Result<BlockSnapshotReply> aggregate_block_snapshot(const AppState& state, const BlockSnapshotQuery& query);

// The star-map reply (the aggregation as it is) and the bubble reply, as JSON texts.
std::string block_snapshot_json(const BlockSnapshotReply& reply);
std::string block_bubble_json(const BlockSnapshotReply& reply);

// The bubble size of a summary: sqrt(amount) when above 0, else the square
// root of the float (else total) market value, rounded to 4 decimals.
MaybeNumber bubble_size(const BlockSummary& row);

// The sidecar path of a forced star map (values as received; defaults tdx,
// gn, balanced, change_pct; limit and member_limit when given; force=1;
// history_metrics=1 when it is exactly "1").
std::string star_map_sidecar_path(const BlockSnapshotQuery& query);

}  // namespace orv::sectors
