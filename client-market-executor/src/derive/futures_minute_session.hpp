// The futures minute session operation: folds the one-minute bars of one trading
// date into N-minute bars along a profile the caller passes in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "derive/minute_bucketing.hpp"
#include "json_value.hpp"

namespace cme {

// Takes the samples, a profile, N and a trading-date integer; returns the bars in
// ascending `t`. Codes "derived_period_invalid" (N outside 1..240, checked first),
// "derived_trading_date_invalid", and the bucketing codes.
Result<std::vector<DerivedBucketBar>> derive_session_minute_bars(std::span<const MinuteSample> rows,
                                                                 const RuleProfile& profile,
                                                                 std::uint16_t multiplier,
                                                                 std::int32_t trading_date);

// The answer value: a list of objects with first_time, start_offset, t (integers),
// open, high, low, close, volume (numbers) and open_interest (number or null); a
// number that is not finite is written as null.
JsonValue write_futures_minute_session(const std::vector<DerivedBucketBar>& bars);

}  // namespace cme
