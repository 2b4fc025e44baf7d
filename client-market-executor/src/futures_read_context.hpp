// The read context of every futures history read.
//
// `FuturesReadContext` is the `context` member of the futures history requests
// and comes back inside their answers. It and its `target` are open records
// (unknown members skipped) read from an object or a positional array. The
// identities of rules texts and live source views (`RuleIdentity`,
// `FuturesViewIdentity`) live with the source session state records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// The price series of a subscription; the position is the variant number.
enum class PriceMode : std::uint8_t { kRawUnadjusted, kBackAdjusted };
inline constexpr std::array<std::string_view, 2> kPriceModeWords{"raw_unadjusted", "back_adjusted"};
std::string_view price_mode_word(PriceMode mode);

// What a chart reads: instrument, chart resolution and price mode.
struct FuturesSubscriptionKey {
  std::string canonical;
  std::string resolution;
  PriceMode price_mode = PriceMode::kRawUnadjusted;
  friend bool operator==(const FuturesSubscriptionKey&, const FuturesSubscriptionKey&) = default;
};

struct FuturesReadContext {
  std::string request_id;          // the caller's id of this read, never interpreted
  FuturesSubscriptionKey target;
  std::int64_t from = 0;           // Unix seconds, inclusive
  std::int64_t to = 0;             // Unix seconds, exclusive
  std::uint64_t countback = 0;     // bars wanted at least, counted back from `to`
  std::string plan_revision;       // empty: bound to no plan revision
  std::string window_contract;     // e.g. "orv_countback_lower_bound_v2"
  friend bool operator==(const FuturesReadContext&, const FuturesReadContext&) = default;
};

// A word, a variant position 0 or 1, or a one-member object named after a word
// (value null or {}); refuses other words and positions.
Result<PriceMode> read_price_mode(JsonRef v);

// The `target` record: object (all three members required) or array of exactly 3.
Result<FuturesSubscriptionKey> read_futures_subscription_key(JsonRef v);
// Object with `canonical`, `price_mode`, `resolution`. Never fails.
JsonValue write_futures_subscription_key(const FuturesSubscriptionKey& key);

// Object: `plan_revision` may be absent (empty text) but not null; every other
// member required. Array: exactly 7 elements in declared order. Refuses
// fractions and exponents in the integers, repeats and wrong kinds.
Result<FuturesReadContext> read_futures_read_context(JsonRef v);
// Object of the seven members; `plan_revision` only when it is not empty.
// Never fails.
JsonValue write_futures_read_context(const FuturesReadContext& context);

// Member numbers 0..6 (context) and 0..2 (subscription key); -1 for any other
// name, which the open records skip.
int match_futures_read_context_field(std::string_view name);
int match_futures_read_context_field_bytes(std::span<const std::uint8_t> name);
int match_futures_subscription_key_field(std::string_view name);
int match_futures_subscription_key_field_bytes(std::span<const std::uint8_t> name);

}  // namespace cme
