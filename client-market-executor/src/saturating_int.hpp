// Saturating 64-bit arithmetic for counts, spans and countbacks: a result that
// does not fit answers INT64_MAX (in either direction), so a huge request asks
// for "everything" instead of wrapping round to a small or negative number.
#pragma once

#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>

namespace cme {

// a + b, or INT64_MAX when the sum overflows.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// a * b, or INT64_MAX when the product overflows.
constexpr std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// Unsigned a + b and a * b, or UINT64_MAX when the result overflows.
constexpr std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
constexpr std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a - b, clamped to the signed 64-bit bounds.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A double truncated toward zero to a signed 64-bit integer; none when it is
// not finite or lies outside the 64-bit range (a plain cast would be undefined).
inline std::optional<std::int64_t> checked_double_to_i64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace cme
