// The intraday timeline of one past A-share trading day built from the
// sidecar's one-minute and daily bars: 240 minute points (09:30-11:29,
// 13:00-14:56 trading, 14:57-14:59 closing auction, all at +08:00) with the
// minute's price, running volume-weighted average, volume and amount, and the
// day's summary. Its JSON has the shape of the sidecar's /intraday/timeline
// answer, so the two can be compared byte for byte. Pure; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_candidates.hpp"

namespace orv::indicators {

// Days since 1970-01-01 of a strict "YYYY-MM-DD" text (4-digit year, 1- or
// 2-digit month and day, a real calendar date), or none.
std::optional<int64_t> parse_trade_date(std::string_view text);
// "%Y-%m-%d" of a day number.
std::string format_trade_date(int64_t days);

// Unix seconds of `days` at hh:mm +08:00, or none outside the range.
std::optional<int64_t> china_wall_clock_ts(int64_t days, int hour, int minute);
// The +08:00 calendar day of Unix seconds `t`, or none outside the range.
std::optional<int64_t> china_local_day(int64_t t);

// The day document: `name` stands in by `symbol` when empty; `date` as a day
// number; both bar lists in any order.
nlohmann::json build_native_intraday_day(std::string_view symbol, std::string_view name, std::string_view exchange,
                                         int64_t date, const std::vector<history::NativeBarRow>& minute_bars,
                                         const std::vector<history::NativeBarRow>& daily_bars);

}  // namespace orv::indicators
