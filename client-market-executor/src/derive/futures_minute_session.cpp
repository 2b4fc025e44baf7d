#include "derive/futures_minute_session.hpp"

#include <cmath>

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

JsonValue write_futures_minute_session(const std::vector<DerivedBucketBar>& bars) {
  auto number = [](double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); };
  JsonValue out = JsonValue::array();
  for (const auto& b : bars) {
    JsonValue o = JsonValue::object();
    o["first_time"] = b.first_time;
    o["start_offset"] = b.start_offset;
    o["t"] = b.t;
    o["open"] = number(b.open);
    o["high"] = number(b.high);
    o["low"] = number(b.low);
    o["close"] = number(b.close);
    o["volume"] = number(b.volume);
    o["open_interest"] = b.open_interest ? number(*b.open_interest) : JsonValue(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace cme
