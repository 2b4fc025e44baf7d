// Stock rankings by board: the A-share stocks of the disk quote snapshot,
// restricted to an exchange or board by their universe rows, ranked by one
// quote metric, one page returned. Reads the snapshot, universe and
// fundamentals files (each decoded once per file generation); blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/runtime_env.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv::sectors {

struct RankingsQuery {
  std::optional<std::string> metric, order, universe;
  std::optional<std::uint64_t> limit, offset;
};

// Reads metric, order, universe, limit and offset (others ignored); a repeated
// key or a limit/offset that is not an unsigned decimal is the 400 rejection.
http::Extracted<RankingsQuery> read_rankings_query(std::string_view raw_query);

// The three files of one ranking, with the merged quote of each snapshot row
// made on first use (so several rankings over one load join each row once).
class StockRankingInputs {
 public:
  // Fails with "disk snapshot stale or missing", "market universe cache
  // missing", "market fundamentals cache missing" or a read error, in that order.
  static Result<StockRankingInputs> load(const RuntimeEnv& env, market::WallTime now);

  const market::QuoteSnapshotDocument& snapshot() const { return *snapshot_; }
  const market::UniverseIndex& universe() const { return *universe_; }
  const market::SnapshotQuote& merged(std::size_t row) const;

 private:
  std::shared_ptr<const market::QuoteSnapshotDocument> snapshot_;
  std::shared_ptr<const market::UniverseIndex> universe_;
  std::shared_ptr<const market::FundamentalsIndex> fundamentals_;
  mutable std::vector<std::optional<market::SnapshotQuote>> merged_;
};

// The ranking reply (a JSON text) over loaded inputs; `now` gives today's
// date at UTC+8 when the quote time has no date. Never fails.
std::string rank_stocks_in(const StockRankingInputs& inputs, const RankingsQuery& query, market::WallTime now);

// Loads the inputs and ranks. Fails as StockRankingInputs::load.
Result<std::string> rank_stocks_by_board(const RuntimeEnv& env, const RankingsQuery& query, market::WallTime now);

}  // namespace orv::sectors
