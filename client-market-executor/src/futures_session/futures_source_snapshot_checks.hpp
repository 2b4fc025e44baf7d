// Checks of a live futures source against the trading rules, and the folding
// of its updates into a source session state: the one-minute stream, the
// optional native five-minute stream, the native daily bar and the quote.
//
// Every function checks before it changes anything: a refused update leaves
// the state (or stream) exactly as it was. Nothing here keeps state; the
// source-session store and the futures window composition call these on
// records they own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "derive/session/trading_session.hpp"
#include "engine_error.hpp"
#include "futures_source_records.hpp"
#include "source_session_state.hpp"

namespace cme {

// The only five-minute contract whose data is applied.
inline constexpr std::string_view kNativeFiveSourceContract = "tdx-exhq-category0-sparse-v1";
// The only delivery contract of an update.
inline constexpr std::string_view kSourceSessionDelivery = "source_session_v2";

// Takes a full snapshot (identity and update, consumed); returns the fresh
// state built from it, holding the resolved trading session. Refuses with
// "futures_source_snapshot_invalid" (update does not replace minutes and
// quote), "futures_source_rules_invalid", "futures_source_identity_invalid",
// "futures_source_session_invalid", or a code of apply_source_update.
Result<SourceSessionState> validate_futures_source_snapshot(FuturesViewIdentity identity, FuturesSourceUpdate update);

// Folds one update into a state (which must hold its trading session) and
// stores the identity. Refuses with "futures_source_native_daily_invalid",
// "futures_source_coverage_invalid" or a code of apply_minute_update for the
// one-minute stream; the state is then unchanged. Five-minute failures only
// mark that stream for recovery.
Result<void> apply_source_update(SourceSessionState& state, const FuturesViewIdentity& identity,
                                 FuturesSourceUpdate update);

// Checks and merges one minute stream with buckets of `bucket_minutes` (1 or
// 5). Refuses with "futures_source_minute_revision_conflict" (five-minute only),
// "futures_source_coverage_invalid", "futures_source_minute_invalid" or
// "futures_source_no_trade_conflict"; the stream is then unchanged.
Result<void> apply_minute_update(SourceMinuteState& stream, FuturesMinuteUpdate update, const TradingSession& session,
                                 std::uint32_t bucket_minutes);

// True when some update minute has no stored minute with its bar_end, or
// differs from it in a price, the volume or open interest; false for none.
bool minute_update_conflicts(const std::vector<FuturesMinute>& update,
                             const std::map<std::int64_t, FuturesMinute>& stored);
// True when a stored minute with bar_end at or before t has volume above 0.
bool has_trade_through(const std::map<std::int64_t, FuturesMinute>& stored, std::int64_t t);

// Reads a decimal count: one optional leading "+", then digits only, within
// 64 bits; none otherwise ("", "+", "-1", "1.0").
std::optional<std::uint64_t> read_unsigned_decimal(std::string_view text);

}  // namespace cme
