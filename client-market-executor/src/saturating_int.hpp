// Saturating 64-bit arithmetic for counts, spans and countbacks: a result that
// does not fit answers INT64_MAX (in either direction), so a huge request asks
// for "everything" instead of wrapping round to a small or negative number.
#pragma once

#include <cstdint>
#include <limits>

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

}  // namespace cme
