#include "back_adjustment/back_adjustment_authority.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "back_adjustment/back_adjustment.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

constexpr std::string_view kBackAdjustmentMethod = "new_close_minus_old_close_on_nearest_common_pre_switch_daily_bar";
constexpr std::size_t kBackAdjustmentMaxEvents = 4096;

struct BackAdjustmentRoll {
  std::int32_t effective = 0;
  std::int32_t reference = 0;
  std::string from_contract;
  std::string to_contract;
  double from_close = 0;
  double to_close = 0;
  double additive_delta = 0;
};

const JsonValue* back_adjustment_member(const JsonValue& object, std::string_view name) {
  const auto& members = object.as_object();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// A whole number within 32 bits.
std::optional<std::int32_t> back_adjustment_int32(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  std::int64_t n = 0;
  switch (v->type()) {
    case JsonType::kUInt:
      if (v->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      n = static_cast<std::int64_t>(v->as_u64());
      break;
    case JsonType::kInt: n = v->as_i64(); break;
    case JsonType::kFloat: {
      const double d = v->as_double();
      if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<std::int32_t>::min() ||
          d > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      n = static_cast<std::int64_t>(d);
      break;
    }
    default: return std::nullopt;
  }
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

std::optional<double> back_adjustment_double(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case JsonType::kUInt: return static_cast<double>(v->as_u64());
    case JsonType::kInt: return static_cast<double>(v->as_i64());
    case JsonType::kFloat: return v->as_double();
    default: return std::nullopt;
  }
}

const std::string* back_adjustment_text(const JsonValue* v) {
  return v != nullptr && v->type() == JsonType::kString ? &v->as_string() : nullptr;
}

// Text after the last ":" of at least two characters: upper-case letters, then "0".
bool back_adjustment_root_ok(std::string_view canonical) {
  const auto colon = canonical.rfind(':');
  const std::string_view root = colon == std::string_view::npos ? canonical : canonical.substr(colon + 1);
  if (root.size() < 2 || root.back() != '0') return false;
  for (std::size_t i = 0; i + 1 < root.size(); ++i) {
    if (root[i] < 'A' || root[i] > 'Z') return false;
  }
  return true;
}

// The prefix followed by four digits, not all zero.
bool back_adjustment_contract_code(std::string_view code, std::string_view prefix) {
  if (code.size() != prefix.size() + 4 || code.substr(0, prefix.size()) != prefix) return false;
  bool nonzero = false;
  for (char c : code.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

std::optional<BackAdjustmentRoll> back_adjustment_roll(const JsonValue& v) {
  static constexpr std::string_view kNames[] = {"effective_trading_date", "reference_trading_date", "from_contract",
                                                "to_contract", "from_close", "to_close", "additive_delta"};
  const JsonValue* fields[7] = {};
  if (v.is_array()) {
    if (v.as_array().size() != 7) return std::nullopt;
    for (std::size_t i = 0; i < 7; ++i) fields[i] = &v.as_array()[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) fields[i] = back_adjustment_member(v, kNames[i]);
  } else {
    return std::nullopt;
  }
  BackAdjustmentRoll roll;
  const auto effective = back_adjustment_int32(fields[0]);
  const auto reference = back_adjustment_int32(fields[1]);
  const std::string* from = back_adjustment_text(fields[2]);
  const std::string* to = back_adjustment_text(fields[3]);
  const auto from_close = back_adjustment_double(fields[4]);
  const auto to_close = back_adjustment_double(fields[5]);
  const auto delta = back_adjustment_double(fields[6]);
  if (!effective || !reference || !from || !to || !from_close || !to_close || !delta) return std::nullopt;
  return BackAdjustmentRoll{*effective, *reference, *from, *to, *from_close, *to_close, *delta};
}

// Whether no sum of any of the rolls' deltas rounds: all are multiples of one
// power of two and their magnitudes add up to less than 2^52 of it, so every
// partial sum is exact and any order of adding gives the same value (a zero
// is negative only when every delta added is a negative zero, in any order).
bool deltas_add_exactly(const std::vector<BackAdjustmentRoll>& events) {
  int lowest = std::numeric_limits<int>::max();
  for (const BackAdjustmentRoll& e : events) {
    if (e.additive_delta == 0) continue;
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(e.additive_delta), &exponent);  // in [0.5, 1)
    const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));     // its 53 bits, exactly
    lowest = std::min(lowest, exponent - 53 + std::countr_zero(bits));
  }
  if (lowest == std::numeric_limits<int>::max()) return true;  // zeros only
  double magnitudes = 0;
  for (const BackAdjustmentRoll& e : events) magnitudes += std::fabs(e.additive_delta);
  return magnitudes < std::ldexp(1.0, lowest + 52);
}

}  // namespace

JsonValue read_back_adjustment_document(JsonRef v) {
  JsonValue out = to_json_value(v);
  // The value keeps the later of repeated names; so does this.
  std::optional<JsonRef> events;
  for (auto m : v.members()) {
    if (m.key() == "events") events = m.value;
  }
  if (!events || !events->is_array()) return out;
  JsonValue::Array& kept = out["events"].as_array();
  std::size_t i = 0;
  for (JsonRef e : events->elements()) {
    if (repeats_member(e)) kept[i] = JsonValue();
    ++i;
  }
  return out;
}

Result<BackAdjustmentPlan> read_back_adjustment_authority(const JsonValue& document, std::string_view canonical,
                                                          std::int32_t through_trading_date) {
  const auto invalid = [] { return fail("back_adjustment_authority_invalid"); };
  // 1. An object with the two integer dates.
  if (!document.is_object()) return invalid();
  const auto coverage = back_adjustment_int32(back_adjustment_member(document, "coverage_from_trading_date"));
  if (!coverage) return invalid();
  const auto seed = back_adjustment_int32(back_adjustment_member(document, "seed_through_trading_date"));
  if (!seed) return invalid();
  // 2-3. The continuous canonical and the fixed texts.
  if (!back_adjustment_root_ok(canonical)) return invalid();
  const std::string* schema = back_adjustment_text(back_adjustment_member(document, "schema"));
  const std::string* method = back_adjustment_text(back_adjustment_member(document, "method"));
  const std::string* continuous = back_adjustment_text(back_adjustment_member(document, "continuous"));
  if (!schema || *schema != kBackAdjustmentSchema || !method || *method != kBackAdjustmentMethod || !continuous ||
      *continuous != canonical) {
    return invalid();
  }
  // 4-5. Dates.
  const auto through = back_adjustment_int32(back_adjustment_member(document, "through_trading_date"));
  if (!through || *through != through_trading_date) return invalid();
  if (!valid_trading_date(*coverage) || !valid_trading_date(*through) || !valid_trading_date(*seed) ||
      *seed > *through || *coverage > *seed) {
    return invalid();
  }
  // 6. Digests.
  for (std::string_view name : {"authority_sha256", "base_manifest_sha256", "continuous_daily_object_sha256",
                                "tushare_candidate_sha256", "seed_payload_sha256"}) {
    const std::string* digest = back_adjustment_text(back_adjustment_member(document, name));
    if (!digest || !is_lower_hex_sha256(*digest)) return invalid();
  }
  // 7. The contract the series ends on.
  const std::string_view prefix = canonical.substr(0, canonical.size() - 1);
  const std::string* current = back_adjustment_text(back_adjustment_member(document, "current_contract"));
  if (!current || !back_adjustment_contract_code(*current, prefix)) return invalid();
  // 8. Events.
  const JsonValue* events_value = back_adjustment_member(document, "events");
  if (events_value == nullptr || !events_value->is_array() ||
      events_value->as_array().size() > kBackAdjustmentMaxEvents) {
    return invalid();
  }
  std::vector<BackAdjustmentRoll> events;
  events.reserve(events_value->as_array().size());
  for (const JsonValue& e : events_value->as_array()) {
    auto roll = back_adjustment_roll(e);
    if (!roll) return invalid();
    events.push_back(std::move(*roll));
  }
  // 9. Component daily objects.
  const JsonValue* components = back_adjustment_member(document, "component_daily_object_sha256");
  if (components == nullptr || !components->is_object() || !components->as_object().contains(*current)) {
    return invalid();
  }
  for (const auto& [code, digest] : components->as_object()) {
    const std::string* text = back_adjustment_text(&digest);
    if (!back_adjustment_contract_code(code, prefix) || !text || !is_lower_hex_sha256(*text)) return invalid();
  }
  // 10-11. Each roll and the chain.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const BackAdjustmentRoll& e = events[i];
    if (!valid_trading_date(e.reference) || !valid_trading_date(e.effective) || e.effective > *through ||
        e.reference >= e.effective || e.reference < *coverage) {
      return invalid();
    }
    if (!back_adjustment_contract_code(e.from_contract, prefix) || !back_adjustment_contract_code(e.to_contract, prefix) ||
        e.from_contract == e.to_contract) {
      return invalid();
    }
    if (!std::isfinite(e.from_close) || !std::isfinite(e.to_close) || !std::isfinite(e.additive_delta) ||
        !(e.from_close > 0) || !(e.to_close > 0) || std::fabs((e.to_close - e.from_close) - e.additive_delta) > 1e-9) {
      return invalid();
    }
    if (e.effective > *seed && (!components->as_object().contains(e.from_contract) ||
                                !components->as_object().contains(e.to_contract))) {
      return invalid();
    }
    if (i > 0 && (events[i - 1].effective >= e.effective || events[i - 1].to_contract != e.from_contract)) {
      return invalid();
    }
  }
  if (!events.empty() && events.back().to_contract != *current) return invalid();
  // 12. Suffix sums, each formed afresh from negative zero in ascending order.
  BackAdjustmentPlan plan;
  plan.coverage_from_trading_date = *coverage;
  plan.authority_sha256 = *back_adjustment_text(back_adjustment_member(document, "authority_sha256"));
  // Where no addition rounds, each suffix is the one after it plus its own
  // delta; otherwise each is added up afresh (quadratic, within the cap).
  if (deltas_add_exactly(events)) {
    plan.offsets.resize(events.size());
    double sum = -0.0;
    for (std::size_t i = events.size(); i-- > 0;) {
      sum = events[i].additive_delta + sum;
      plan.offsets[i] = {events[i].effective, sum};
    }
  } else {
    plan.offsets.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      double sum = -0.0;
      for (std::size_t j = i; j < events.size(); ++j) sum += events[j].additive_delta;
      plan.offsets.push_back({events[i].effective, sum});
    }
  }
  // 13. The plan must pass its own application check.
  auto check = apply_back_adjustment(plan, plan.authority_sha256, {});
  if (!check) return std::unexpected(std::move(check.error()));
  return plan;
}

}  // namespace cme
