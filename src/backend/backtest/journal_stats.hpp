// Summary figures of the journal's closed trades, the JSON export document,
// and the clean-up of signals that belong to no batch.
//
// The statistics read only `trades[].status`, `pnl_pct`, `r_multiple` and
// `hold_bars` of each selected signal file, with the engine's strict reader
// straight into numbers. The export reads index.json and each selected signal
// once and computes its figures from what it read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/backtest/journal_store.hpp"

namespace orv::backtest {

// Running sums of the figures over closed trades.
class TradeFigures {
 public:
  // Adds one trade: counted only when `closed`; readings may be absent.
  void add(bool closed, std::optional<double> pnl, std::optional<double> r, std::optional<double> hold);
  // {avg_hold_bars, avg_loss_pct, avg_r, avg_win_pct, signal_count,
  //  trade_count, win_rate}, each mean rounded to four places (null when empty).
  Json to_json(uint64_t signal_count) const;

 private:
  struct Mean {
    double sum = -0.0;
    uint64_t count = 0;
    void add(double v) {
      sum += v;
      ++count;
    }
    Json value() const;
  };
  uint64_t closed_ = 0;
  uint64_t wins_ = 0;
  Mean win_pnl_, loss_pnl_, r_, hold_;
};

// The statistics object of the rows load_index_rows selects for `batch_id`,
// or the first read error.
JournalResult<Json> backtest_stats(const AppState& state, const std::optional<std::string>& batch_id);

// {signals (without trades), stats, trades} for `batch_id`; any read error, a
// non-array index or a signal file that is not an object fails it.
JournalResult<Json> backtest_export(const AppState& state, const std::optional<std::string>& batch_id);

// Removes every index row that is in no batch: writes the new index.json,
// then deletes the removed rows' signal files (failures ignored). Returns the
// number of rows removed.
JournalResult<uint64_t> clear_unassigned(const AppState& state);

}  // namespace orv::backtest
