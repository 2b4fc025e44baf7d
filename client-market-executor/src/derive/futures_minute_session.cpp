#include "derive/futures_minute_session.hpp"

#include "derive/derived_resolution.hpp"

namespace cme {

Result<std::vector<DerivedBucketBar>> derive_session_minute_bars(std::span<const MinuteSample> rows,
                                                                 const RuleProfile& profile,
                                                                 std::uint16_t multiplier,
                                                                 std::int32_t trading_date) {
  if (multiplier < 1 || multiplier > 240) return fail("derived_period_invalid");
  auto day = parse_yyyymmdd_date(trading_date);
  if (!day) return std::unexpected(day.error());
  return derive_buckets_from_minutes(rows, profile, multiplier, *day, std::nullopt);
}

}  // namespace cme
