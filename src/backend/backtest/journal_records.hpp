// The journal's records: a signal file with its trades, and index.json with
// one summary entry per signal. Derived members (trade metrics, signal totals,
// the index entry), the commit of one changed signal (signal file, then index)
// and the signal and trade operations of the routes.
//
// Every operation that changes a record holds backtest_write_lock from its
// first read to its last write; a broken lock fails it with "回测写入锁异常"
// before any file is touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/backtest/journal_store.hpp"

namespace orv::backtest {

inline constexpr std::string_view kStatusNewSignal = "未开始";
inline constexpr std::string_view kStatusRunningSignal = "回测中";
inline constexpr std::string_view kStatusOpenTrade = "持仓中";

// Sets `trade_count` (closed trades), `total_pnl_pct` and `total_r` (rounded
// sums of their readings; null without closed trades or readings).
void recompute_signal_totals(Json& signal);

// Sets `pnl_pct` from `buy_price` and `sell_price`, and `r_multiple` when
// `initial_stop_loss` gives a risk; changes nothing without both prices or
// with a zero buy price.
void compute_trade_metrics(Json& trade);

// The index entry of a signal: thirteen members always (null when absent), the
// five optional ones only when the signal has them.
Json build_index_entry(const Json& signal);

// Replaces the first entry of the signal's id (or, for a signal without a
// string id, the first entry without one) by build_index_entry; never appends.
void replace_index_entry(Json& entries, const Json& signal);

// Writes the signal file, then index.json with its refreshed entry. The caller
// holds backtest_write_lock.
std::optional<std::string> save_signal_and_index(const AppState& state, std::string_view id, const Json& signal);

// The index step of that commit alone: index.json with the signal's entry
// refreshed (replaced in the text when this process wrote the index itself).
std::optional<std::string> commit_signal_index_entry(const AppState& state, const Json& signal);

// Copies the thirteen updatable members `body` holds into `trade` (the
// initial stop only into an empty one, never null), stamps `updated_at` and,
// for a closed trade, computes its metrics.
void apply_trade_update(Json& trade, const Json& body, uint64_t now);

// The outcome of an operation on one signal or trade: the record, or not found.
struct RecordOutcome {
  bool found = false;
  Json record;
};

// Copies the seven editable members the edits hold, stamps `updated_at`,
// recomputes the totals and commits. Not found for a missing signal file.
JournalResult<RecordOutcome> apply_signal_edits(const AppState& state, std::string_view id, const Json& edits);

// A new signal from the creation body: its file, then its entry appended to
// the index.
JournalResult<Json> create_signal(const AppState& state, const Json& body);

// Deletes a signal (id trimmed): writes the index without its entries, then
// removes its file. False when no file exists for the id.
JournalResult<bool> delete_signal(const AppState& state, std::string_view id);

// Appends a new trade to a signal and commits. Not found for a missing signal;
// "trades 格式异常" when its `trades` is there but no record list (is_record_list).
JournalResult<RecordOutcome> create_trade(const AppState& state, std::string_view signal_id, const Json& body);

// Applies the thirteen trade members of `body` to one trade, computes its
// metrics when it is closed, and commits. Not found for a missing signal,
// trade list or trade.
JournalResult<RecordOutcome> update_trade(const AppState& state, std::string_view signal_id,
                                          std::string_view trade_id, const Json& body);

// In the text of an index.json in the journal's own format (pretty, members
// sorted, without the final newline): the byte range of the first top-level
// object whose `signal_id` member is written `id_json` (a JSON string). None
// when no such entry exists or the text is not in that format.
std::optional<std::pair<std::size_t, std::size_t>> find_index_entry_text(std::string_view text,
                                                                          std::string_view id_json);

// The "sig_"/"trd_" id of the clock's nanoseconds modulo 2^48.
std::string time_based_record_id(std::string_view prefix, uint64_t ns);

}  // namespace orv::backtest
