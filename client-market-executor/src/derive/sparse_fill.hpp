// Completing sparse futures minute history: for every open trading day of a
// coverage range the bar ends that the instrument's sessions call for at N
// minutes are laid out, and wherever no row sits on a bar end a zero-volume
// placeholder repeating the latest earlier close and open interest is inserted.
// Rows that exist are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "derive/minute_bucketing.hpp"

namespace cme {

inline constexpr std::string_view kSparseLc1Contract = "tdx_lc1_sparse_vol0_placeholder_v1";
inline constexpr std::string_view kSparseLc5Contract = "tdx_lc5_sparse_vol0_placeholder_v1";

// One bar end of a trading day.
struct SessionBarEnd {
  std::int64_t t;
  Date trading_day;
};

// The bar ends of N-minute bars of every open day of [first, last] for a rule key,
// under parsed rules and calendar; `first_listing` drops the night on that day.
// Codes of the sparse-fill day layout (assignment, profile, wall day, endpoint,
// segment, rule clock and previous-open-day codes).
Result<std::vector<SessionBarEnd>> sparse_fill_bar_ends(const RuleAsset& rules, const CalendarAsset& calendar,
                                                        const DateSet& closed, const DateSet& suspended,
                                                        std::string_view rule_key, std::optional<Date> first_listing,
                                                        std::int32_t n, Date first, Date last);

// Inserts the placeholders for the sorted bar ends into the rows (any order, a
// later duplicate `t` replacing an earlier one); returns all rows by `t`.
std::vector<SourceRow> fill_rows_at_bar_ends(std::vector<SourceRow> rows, const std::vector<SessionBarEnd>& bar_ends);

// The whole operation: period "Nm" (1..240), one of the two sparse contracts,
// rules and calendar by identity, the coverage range as trading-date integers and
// the rows. Returns rows plus placeholders by `t`, or a "sparse_fill_*" code (or
// a passed-on calendar, date or clock code).
Result<std::vector<SourceRow>> sparse_fill_minutes(std::string_view canonical, std::string_view period,
                                                   std::string_view source_contract, std::string_view rules_sha256,
                                                   std::string_view calendar_sha256, std::int32_t first_trading_date,
                                                   std::int32_t last_trading_date, std::vector<SourceRow> rows);

}  // namespace cme
