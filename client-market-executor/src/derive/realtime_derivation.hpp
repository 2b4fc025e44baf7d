// Realtime continuation of derived futures minute charts.
//
// Historical derivation registers every minute plan it serves under a content
// identity (`realtime_derivation_ref`). A client then sends the day's base bars
// (a snapshot, then one bar per update); the engine keeps them per client in
// one process-wide state and answers every derived bar of the day so far.
// At most 256 plans and 512 client states are kept, first in, first out. The
// state sits behind one mutex; once a holder failed half-way every request
// answers "realtime_executor_lock_poisoned".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "derive/client_derivation_plan.hpp"
#include "derive/rule_assets.hpp"
#include "engine_error.hpp"
#include "realtime_wire_bar.hpp"

namespace cme {

inline constexpr std::size_t kRealtimePlanLimit = 256;
inline constexpr std::size_t kRealtimeStateLimit = 512;

struct RealtimeDerivationPlan {
  std::string canonical_id;
  std::string resolution;
  std::string base_resolution;  // "1", "5" or "15"
  std::string profile_id;
  std::string rule_version;
  std::string rule_sha256;
  std::string rule_effective_from;
  std::optional<std::string> rule_effective_through;
  std::uint16_t multiplier = 0;
};

// The plan's reference: SHA-256 of the tagged plan parts, base generation and
// manifest; request, coverage and source boundary do not enter it.
std::string realtime_derivation_ref(const ClientDerivationPlan& plan);

// Admits a minute plan and stores it for realtime continuation; returns its
// reference. Codes of admit_derived_edge, "realtime_derived_edge_not_allowed",
// "realtime_executor_lock_poisoned".
Result<std::string> register_realtime_derivation_plan(const ClientDerivationPlan& plan, std::string_view canonical,
                                                      std::string_view resolution);
// Whether a plan is held under the reference (false when the state is unusable).
bool realtime_plan_registered(std::string_view ref);
// Inserts or replaces a plan under a reference, with the same queue and
// eviction as registration; "realtime_executor_lock_poisoned".
Result<void> store_realtime_plan(std::string_view ref, RealtimeDerivationPlan plan);

// Folds one snapshot or update into the client's state and derives the day's
// bars again from all its base bars; returns {"s":"ok","bars":[...]}.
Result<JsonValue> derive_realtime_bars(RealtimeDerivationRequest request);

// The plan's rule profile, after checking the rules edition, profile range,
// assignment and that the day lies in the rule's range.
Result<RuleProfile> check_realtime_rule(const RealtimeDerivationPlan& plan, const RuleAsset& rules, Date trading_day);

// Derives the N-minute bars of one day from its base bars (ordered by `t`).
// Codes "realtime_derived_trading_day_invalid", "realtime_derived_bar_invalid"
// and those of derive_buckets_from_minutes.
Result<std::vector<RealtimeWireBar>> derive_realtime_day_bars(const std::vector<RealtimeWireBar>& bars,
                                                              const RuleProfile& profile, std::uint16_t n,
                                                              std::string_view trading_day, std::string_view canonical);

// Positive prices with low <= open, close <= high, non-negative volume and open
// interest, and a trading date and symbol that are absent or as expected;
// else "realtime_derived_bar_invalid".
Result<void> validate_realtime_bar(const RealtimeWireBar& bar, std::string_view canonical,
                                   std::string_view trading_day);

// Test support: empties the executor state and clears its unusable mark; runs
// a function while holding the executor lock (an exception thrown by it marks
// the state unusable, as a failed holder would); the count of held states.
void reset_realtime_executor_for_testing();
void hold_realtime_executor_lock_for_testing(void (*body)());
std::size_t realtime_state_count_for_testing();

}  // namespace cme
