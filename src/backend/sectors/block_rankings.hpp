// Block rankings: every block of one catalogue summarised over the disk quote
// snapshot and ranked by a summary metric, with one page cut out; a ready
// ranking by change_pct from the top records the day's rotation. Also the
// small helpers the other sector views share: join_nonempty_texts,
// block_source_name, parse_compact_date and board_stock_rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/market_data/quote_snapshot.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv {
struct AppState;
}

namespace orv::sectors {

// The query of the rankings (and terrain) routes; all optional.
struct BlockRankingsQuery {
  std::optional<std::string> source, kind, metric, order;
  std::optional<std::uint64_t> limit, offset;
  std::optional<std::string> force;
};

// Reads the seven keys (others ignored); a repeated key, or a limit/offset that
// is not an unsigned decimal (one leading "+" allowed), is the 400 rejection.
http::Extracted<BlockRankingsQuery> read_block_rankings_query(std::string_view raw_query);

// The ranking of rank_blocks. `rows` holds every block in rank order (the
// waiting form keeps catalogue order); the page is rows [offset, offset+limit).
struct BlockRankingsReply {
  std::string source, source_name, kind, metric, order;
  std::uint64_t limit = 100, offset = 0;
  bool ready = false;
  std::string quote_ts, meta_ts, data_version, error;
  std::string active = "false", refreshing = "false";  // JSON texts as stored
  std::vector<RankedBlock> rows;  // ranks set on the page only
  std::span<const RankedBlock> page() const;
};

// The ranking metric: trimmed, kept when one of the 13 block metrics, else "change_pct".
std::string normalize_block_ranking_metric(std::string_view metric);

// Ranks the catalogue of the query's source and kind (see the route). Fails
// with the failure of load_snapshot_quotes or build_block_catalog. May append
// the day's rotation entry. Blocking.
Result<BlockRankingsReply> rank_blocks(const AppState& state, const BlockRankingsQuery& query);

// The reply object as a JSON text (the page only; waiting form: total 0, no
// data). A non-empty `bands` (a JSON array text) adds the terrain members
// "bands" and "view" ("terrain").
std::string block_rankings_json(const BlockRankingsReply& reply, std::string_view bands = {});

// The sidecar path of a forced ranking: the page's values as given (defaults
// tdx, gn, change_pct, desc), limit and offset when given, then force=1.
std::string block_rankings_sidecar_path(const BlockRankingsQuery& query);

// Each text trimmed; the non-empty ones joined with ";".
std::string join_nonempty_texts(std::span<const std::string_view> texts);

// The catalogue's source_name, else its source, else "板块".
std::string block_source_name(const market::BlockCatalog& catalog);

// The number of the first eight decimal digits of `text` (other characters
// skipped), or none with fewer than eight.
std::optional<std::int64_t> parse_compact_date(std::string_view text);

// The candidate step of the stock rankings: the snapshot rows in order (code:
// the row's code), kept when the code is in `members` (none when empty), the
// merged quote's status is empty, "l" or "active", price and prev_close are
// above 0, the stock is not listed 0 to 7 days before the reference date (the
// quote time's date, else today at UTC+8 of `now`), |change_pct| <= 31.5 for
// the metrics change_pct, amplitude and open_change_pct, and the metric
// member has a value. `merged(i)` gives the merged quote of row i.
void board_stock_rows(const market::QuoteSnapshotDocument& snapshot, const std::unordered_set<std::string>& members,
                      const std::function<const SnapshotQuote&(std::size_t)>& merged, std::string_view metric,
                      std::string_view quote_ts, market::WallTime now,
                      const std::function<void(const SnapshotQuote&)>& yield);

// The member of a quote named by a stock ranking metric (also "pe").
MaybeNumber stock_ranking_metric(const SnapshotQuote& quote, std::string_view metric);

}  // namespace orv::sectors
