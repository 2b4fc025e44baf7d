// A trade update applied straight to the text of a signal file that this
// process wrote itself (is_canonical_file): the file is pretty JSON with
// sorted members and no raw line break inside a string, so each line's
// indentation tells its depth. Only the updated trade and the signal's
// `trade_count`, `total_pnl_pct`, `total_r` and `updated_at` are rewritten;
// every other byte stays, which is exactly what a whole rewrite would give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backtest/journal_records.hpp"

namespace orv::backtest {

// Everything the update needs, read from the text before anything is written.
struct PreparedTradeUpdate {
  std::string new_text;
  Json trade;         // the updated trade (the reply)
  Json index_signal;  // the members of the signal that its index entry copies
};

// Takes the text of a signal file (its last line break cut off), the trade's
// id, the update body and the time. Returns the new text and what the reply and
// the index need; none when the text road does not cover the file. May throw
// where the JSON library does; the caller then takes the whole-file road.
std::optional<PreparedTradeUpdate> prepare_trade_update(std::string_view text, std::string_view trade_id,
                                                        const Json& body, uint64_t now);

// update_trade's work (the caller holds backtest_write_lock) on the text of
// the signal file, then the index step of the commit. None, with nothing
// written, when the file is not this process's own text or holds anything the
// text road does not cover (a missing trade or total, a trades element that is
// not an object); the caller then reads and rewrites the signal whole.
std::optional<JournalResult<RecordOutcome>> update_trade_in_place(const AppState& state, std::string_view signal_id,
                                                                  std::string_view trade_id, const Json& body,
                                                                  uint64_t now);

}  // namespace orv::backtest
