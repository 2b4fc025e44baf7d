#include "derive/realtime_derivation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "derive/derivation_plan_identity.hpp"
#include "derive/derived_edge_admission.hpp"
#include "derive/minute_bucketing.hpp"
#include "derive/session/session_engine.hpp"
#include "guarded_mutex.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

struct RealtimeDerivationState {
  std::string trading_day;
  std::string coverage_epoch;
  std::string rule_version;
  std::string rule_sha256;
  std::vector<RealtimeWireBar> bars;  // ordered by `t`, no two alike
  std::uint64_t subscription_generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t as_of_ns = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RealtimeExecutorState {
  std::deque<std::string> queue;  // plan references by first registration
  std::unordered_map<std::string, RealtimeDerivationPlan, TextHash, std::equal_to<>> plans;
  std::deque<std::string> state_keys;  // by first snapshot
  std::unordered_map<std::string, RealtimeDerivationState, TextHash, std::equal_to<>> states;
};

GuardedMutex<RealtimeExecutorState>& executor() {
  static GuardedMutex<RealtimeExecutorState> state;
  return state;
}

void store_plan_locked(RealtimeExecutorState& s, std::string_view ref, RealtimeDerivationPlan plan) {
  auto it = s.plans.find(ref);
  if (it == s.plans.end()) {
    s.queue.emplace_back(ref);
    s.plans.emplace(std::string(ref), std::move(plan));
  } else {
    it->second = std::move(plan);
  }
  while (s.queue.size() > kRealtimePlanLimit) {
    const std::string oldest = std::move(s.queue.front());
    s.queue.pop_front();
    s.plans.erase(oldest);
    const std::string prefix = oldest + "|";
    std::erase_if(s.state_keys, [&](const std::string& key) {
      if (!key.starts_with(prefix)) return false;
      s.states.erase(key);
      return true;
    });
  }
}

bool base_resolution_known(std::string_view base) { return base == "1" || base == "5" || base == "15"; }

bool is_hex64_either_case(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool instance_id_has_invalid_char(std::string_view id) {
  return std::any_of(id.begin(), id.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_');
  });
}

bool request_shape_valid(const RealtimeDerivationRequest& r) {
  return base_resolution_known(r.base_resolution) && r.completeness == "complete" && is_hex64_either_case(r.coverage_epoch) &&
         r.subscription_generation != 0 && r.client_instance_id.size() >= 8 && r.client_instance_id.size() <= 128 &&
         !instance_id_has_invalid_char(r.client_instance_id);
}

// Steps under the executor lock: the state change and the copy of the bars.
struct LockedOutcome {
  RealtimeDerivationPlan plan;
  std::vector<RealtimeWireBar> bars;
};

Result<LockedOutcome> apply_realtime_locked(RealtimeExecutorState& s, RealtimeDerivationRequest& r, const std::string& key) {
  auto plan_it = s.plans.find(r.plan_ref);
  if (plan_it == s.plans.end()) return fail("realtime_derivation_plan_missing");
  const RealtimeDerivationPlan& plan = plan_it->second;
  if (plan.canonical_id != r.canonical_id || plan.resolution != r.resolution ||
      plan.base_resolution != r.base_resolution || plan.rule_version != r.rule_version ||
      plan.rule_sha256 != r.rule_sha256) {
    return fail("realtime_derivation_plan_mismatch");
  }
  if (r.operation == "update") {
    if (!r.bars.empty()) return fail("realtime_derived_update_shape_invalid");
    if (!r.bar) return fail("realtime_derived_update_missing");
    auto it = s.states.find(key);
    if (it == s.states.end()) return fail("realtime_derived_snapshot_missing");
    RealtimeDerivationState& state = it->second;
    if (state.trading_day != r.trading_day || state.subscription_generation != r.subscription_generation ||
        state.coverage_epoch != r.coverage_epoch || state.rule_version != r.rule_version ||
        state.rule_sha256 != r.rule_sha256 || r.revision < state.revision || r.as_of_ns < state.as_of_ns) {
      return fail("realtime_derived_state_identity_mismatch");
    }
    // A bad bar is refused before it reaches the state, so it cannot block the
    // client's later requests.
    if (Result<void> ok = validate_realtime_bar(*r.bar, r.canonical_id, r.trading_day); !ok) {
      return std::unexpected(ok.error());
    }
    if (state.bars.empty() || r.bar->t > state.bars.back().t) {
      state.bars.push_back(std::move(*r.bar));
    } else if (r.bar->t == state.bars.back().t) {
      state.bars.back() = std::move(*r.bar);
    } else {
      return fail("realtime_derived_bar_regression");
    }
    state.revision = r.revision;
    state.as_of_ns = r.as_of_ns;
  } else if (r.operation == "snapshot") {
    if (r.bar) return fail("realtime_derived_snapshot_shape_invalid");
    std::stable_sort(r.bars.begin(), r.bars.end(),
                     [](const RealtimeWireBar& a, const RealtimeWireBar& b) { return a.t < b.t; });
    for (std::size_t i = 1; i < r.bars.size(); ++i) {
      if (r.bars[i - 1].t == r.bars[i].t) return fail("realtime_derived_base_time_invalid");
    }
    RealtimeDerivationState fresh{r.trading_day, r.coverage_epoch, r.rule_version,  r.rule_sha256,
                                  std::move(r.bars), r.subscription_generation, r.revision, r.as_of_ns};
    auto [it, inserted] = s.states.insert_or_assign(key, std::move(fresh));
    if (inserted) s.state_keys.push_back(key);
    while (s.state_keys.size() > kRealtimeStateLimit) {
      s.states.erase(s.state_keys.front());
      s.state_keys.pop_front();
    }
  } else {
    return fail("realtime_derived_operation_invalid");
  }
  auto it = s.states.find(key);
  if (it == s.states.end()) return fail("realtime_derived_snapshot_missing");
  return LockedOutcome{plan, it->second.bars};
}

// Reading the rules document dominates a realtime request, so each thread
// keeps the document it read last; the text under an identity never changes,
// and the shared text is held so its address cannot be reused.
Result<const RuleAsset*> read_rules_cached(const SharedText& text) {
  thread_local SharedText cached_text;
  thread_local std::optional<RuleAsset> cached;
  if (cached_text != text || !cached) {
    Result<RuleAsset> read = read_rule_asset(*text);
    if (!read) return fail("derived_rule_json_invalid");
    cached = std::move(*read);
    cached_text = text;
  }
  return &*cached;
}

}  // namespace

std::string realtime_derivation_ref(const ClientDerivationPlan& plan) {
  const std::string multiplier = std::to_string(plan.multiplier);
  // Named, so the views below outlive no temporary.
  const std::string through = plan.rule_effective_through.value_or(std::string());
  const std::string_view parts[] = {"realtime-client-v1",
                                    plan.canonical_id,
                                    plan.resolution,
                                    plan.base_resolution,
                                    multiplier,
                                    plan.profile_id,
                                    plan.rule_version,
                                    plan.rule_sha256,
                                    plan.rule_effective_from,
                                    through,
                                    plan.base_identity.generation,
                                    plan.base_identity.manifest_sha256};
  return sha256_of_parts(parts);
}

Result<std::string> register_realtime_derivation_plan(const ClientDerivationPlan& plan, std::string_view canonical,
                                                      std::string_view resolution) {
  if (Result<void> admitted = admit_derived_edge(plan, canonical, resolution); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (plan.kind != "minute" || !base_resolution_known(plan.base_resolution)) {
    return fail("realtime_derived_edge_not_allowed");
  }
  std::string ref = realtime_derivation_ref(plan);
  RealtimeDerivationPlan stored{plan.canonical_id,        plan.resolution, plan.base_resolution,
                                plan.profile_id,          plan.rule_version, plan.rule_sha256,
                                plan.rule_effective_from, plan.rule_effective_through, plan.multiplier};
  auto guard = executor().lock();
  if (!guard) return fail("realtime_executor_lock_poisoned");
  store_plan_locked(**guard, ref, std::move(stored));
  return ref;
}

bool realtime_plan_registered(std::string_view ref) {
  auto guard = executor().lock();
  return guard && (*guard)->plans.contains(ref);
}

Result<void> store_realtime_plan(std::string_view ref, RealtimeDerivationPlan plan) {
  auto guard = executor().lock();
  if (!guard) return fail("realtime_executor_lock_poisoned");
  store_plan_locked(**guard, ref, std::move(plan));
  return {};
}

Result<void> validate_realtime_bar(const RealtimeWireBar& bar, std::string_view canonical,
                                   std::string_view trading_day) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  const bool ok = bar.t >= 1 && positive(bar.open) && positive(bar.high) && positive(bar.low) && positive(bar.close) &&
                  std::isfinite(bar.volume) && bar.volume >= 0 &&
                  bar.high >= std::max({bar.open, bar.close, bar.low}) &&
                  bar.low <= std::min({bar.open, bar.close, bar.high}) &&
                  (!bar.open_interest || (std::isfinite(*bar.open_interest) && *bar.open_interest >= 0)) &&
                  (!bar.trading_date || *bar.trading_date == trading_day) && (!bar.symbol || *bar.symbol == canonical);
  if (!ok) return fail("realtime_derived_bar_invalid");
  return {};
}

Result<RuleProfile> check_realtime_rule(const RealtimeDerivationPlan& plan, const RuleAsset& rules, Date trading_day) {
  if (!rules_json_by_sha256(plan.rule_sha256) || rules.version != plan.rule_version) {
    return fail("realtime_derived_rule_identity_mismatch");
  }
  auto profile = std::find_if(rules.profiles.begin(), rules.profiles.end(),
                              [&](const RuleProfile& p) { return p.id == plan.profile_id; });
  if (profile == rules.profiles.end()) return fail("realtime_derived_profile_unknown");
  if (profile->effective_from != plan.rule_effective_from || profile->effective_through != plan.rule_effective_through) {
    return fail("realtime_derived_rule_range_mismatch");
  }
  std::optional<std::string> key = canonical_rule_key(plan.canonical_id);
  if (!key) return fail("realtime_derived_canonical_invalid");
  std::size_t position = 0;
  std::optional<RuleAssignment> assignment = find_rule_assignment(rules.assignments, position, plan.profile_id, *key);
  if (!assignment) return fail("realtime_derived_assignment_missing");
  constexpr std::string_view kRange = "realtime_derived_rule_range_invalid";
  Result<Date> pf = parse_iso_trading_date(profile->effective_from, kRange);
  Result<Date> af = parse_iso_trading_date(assignment->effective_from, kRange);
  if (!pf) return std::unexpected(pf.error());
  if (!af) return std::unexpected(af.error());
  std::optional<Date> end;
  for (const std::optional<std::string>& through : {profile->effective_through, assignment->effective_through}) {
    if (!through) continue;
    Result<Date> d = parse_iso_trading_date(*through, kRange);
    if (!d) return std::unexpected(d.error());
    end = end ? std::min(*end, *d) : *d;
  }
  if (trading_day < std::max(*pf, *af) || (end && trading_day > *end)) return fail("historical_rule_coverage_missing");
  return *profile;
}

Result<std::vector<RealtimeWireBar>> derive_realtime_day_bars(const std::vector<RealtimeWireBar>& bars,
                                                              const RuleProfile& profile, std::uint16_t n,
                                                              std::string_view trading_day, std::string_view canonical) {
  if (bars.empty()) return std::vector<RealtimeWireBar>{};
  std::optional<Date> day = parse_date_text(trading_day);
  if (!day) return fail("realtime_derived_trading_day_invalid");
  std::vector<MinuteSample> samples;
  samples.reserve(bars.size());
  for (const RealtimeWireBar& bar : bars) {
    if (Result<void> ok = validate_realtime_bar(bar, canonical, trading_day); !ok) return std::unexpected(ok.error());
    samples.push_back({bar.t, bar.open, bar.high, bar.low, bar.close, bar.volume, bar.open_interest});
  }
  std::optional<Date> listing;
  if (SessionResult<std::string> key = parse_futures_canonical(canonical)) listing = catalog_binding_start_date(*key);
  Result<std::vector<DerivedBucketBar>> buckets = derive_buckets_from_minutes(samples, profile, n, *day, listing);
  if (!buckets) return std::unexpected(buckets.error());
  std::vector<RealtimeWireBar> out;
  out.reserve(buckets->size());
  const std::string day_text(trading_day), symbol(canonical);
  for (const DerivedBucketBar& b : *buckets) {
    out.push_back({b.t, b.open, b.high, b.low, b.close, b.volume, b.open_interest, day_text, symbol});
  }
  return out;
}

Result<JsonValue> derive_realtime_bars(RealtimeDerivationRequest request) {
  if (!request_shape_valid(request)) return fail("realtime_derived_request_invalid");
  Result<Date> day = parse_iso_trading_date(request.trading_day, "realtime_derived_trading_day_invalid");
  if (!day) return std::unexpected(day.error());
  const std::string key = request.plan_ref + "|" + request.client_instance_id;
  Result<LockedOutcome> held = [&]() -> Result<LockedOutcome> {
    auto guard = executor().lock();
    if (!guard) return fail("realtime_executor_lock_poisoned");
    return apply_realtime_locked(**guard, request, key);
  }();
  if (!held) return std::unexpected(held.error());
  Result<SharedText> text = rules_json_by_sha256(held->plan.rule_sha256);
  if (!text) return std::unexpected(text.error());
  Result<const RuleAsset*> rules = read_rules_cached(*text);
  if (!rules) return std::unexpected(rules.error());
  Result<RuleProfile> profile = check_realtime_rule(held->plan, **rules, *day);
  if (!profile && profile.error().code == "realtime_derived_assignment_missing") {
    // Catalog bindings add assignments only for keys the document does not
    // list; the key is unlisted here, so look again with the bindings added.
    Result<RuleAsset> bound = parse_rule_asset(**text);
    if (!bound) return fail("derived_rule_json_invalid");
    profile = check_realtime_rule(held->plan, *bound, *day);
  }
  if (!profile) return std::unexpected(profile.error());
  Result<std::vector<RealtimeWireBar>> derived = derive_realtime_day_bars(
      held->bars, *profile, held->plan.multiplier, request.trading_day, held->plan.canonical_id);
  if (!derived) return std::unexpected(derived.error());
  JsonValue bars = JsonValue::array();
  bars.as_array().reserve(derived->size());
  for (const RealtimeWireBar& bar : *derived) bars.push_back(write_realtime_wire_bar(bar));
  JsonValue answer = JsonValue::object();
  answer.set("s", "ok");
  answer.set("bars", std::move(bars));
  return answer;
}

void reset_realtime_executor_for_testing() { executor().reset_for_testing(); }

void hold_realtime_executor_lock_for_testing(void (*body)()) {
  auto guard = executor().lock();
  if (guard) body();
}

std::size_t realtime_state_count_for_testing() {
  auto guard = executor().lock();
  return guard ? (*guard)->states.size() : 0;
}

}  // namespace cme
