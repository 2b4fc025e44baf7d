#include "derive/derived_edge_admission.hpp"

#include <algorithm>
#include <limits>

#include "back_adjustment/back_adjustment.hpp"

namespace cme {
namespace {

std::optional<std::int32_t> int32_of(const JsonValue& v) {
  if (v.type() == JsonType::kUInt) {
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v.as_u64());
  }
  if (v.type() == JsonType::kInt) {
    if (v.as_i64() < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(v.as_i64());
  }
  return std::nullopt;
}

std::optional<double> number_of(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kUInt: return static_cast<double>(v.as_u64());
    case JsonType::kInt: return static_cast<double>(v.as_i64());
    case JsonType::kFloat: return v.as_double();
    default: return std::nullopt;
  }
}

// The members of a strict record by name (object with exactly these names) or
// by position (array of exactly this length); none otherwise.
std::optional<std::vector<const JsonValue*>> strict_members(const JsonValue& v,
                                                            std::initializer_list<std::string_view> names) {
  std::vector<const JsonValue*> out;
  if (v.is_array()) {
    if (v.as_array().size() != names.size()) return std::nullopt;
    for (const JsonValue& e : v.as_array()) out.push_back(&e);
    return out;
  }
  if (!v.is_object() || v.as_object().size() != names.size()) return std::nullopt;
  for (std::string_view name : names) {
    auto it = v.as_object().find(name);
    if (it == v.as_object().end()) return std::nullopt;
    out.push_back(&it->second);
  }
  return out;
}

bool admitted_edge(const ClientDerivationPlan& plan) {
  const unsigned m = plan.multiplier;
  const std::string count = std::to_string(m);
  if (plan.kind == "day") return plan.base_resolution == "1D" && m >= 2 && m <= 365 && plan.resolution == count + "D";
  if (plan.kind == "week") return plan.base_resolution == "1D" && m >= 1 && m <= 52 && plan.resolution == count + "W";
  if (plan.kind == "month") return plan.base_resolution == "1D" && m >= 1 && m <= 120 && plan.resolution == count + "M";
  if (plan.kind == "minute") {
    unsigned base = 0;
    if (plan.base_resolution == "1") base = 1;
    else if (plan.base_resolution == "5") base = 5;
    else if (plan.base_resolution == "15") base = 15;
    else return false;
    return m >= 1 && m <= 240 && m % base == 0;
  }
  return false;
}

const JsonValue* member(const JsonValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.as_object().find(name);
  return it == object.as_object().end() ? nullptr : &it->second;
}

bool text_member_is(const JsonValue& object, std::string_view name, std::string_view expected) {
  const JsonValue* v = member(object, name);
  return v != nullptr && v->type() == JsonType::kString && v->as_string() == expected;
}

bool back_adjusted_admitted(const ClientDerivationPlan& plan, std::string_view canonical) {
  const JsonValue& binding = plan.base_plan;
  if (plan.kind == "minute") {
    if (!text_member_is(binding, "back_adjustment_execution", "shared_signed_authority_v1") &&
        !text_member_is(binding, "back_adjustment_execution", "verified_cdn_descriptor_v1")) {
      return false;
    }
    const JsonValue* adjustment = member(binding, "back_adjustment");
    if (adjustment == nullptr) return false;
    std::optional<BackAdjustmentPlan> read = read_back_adjustment_plan_value(*adjustment);
    if (!read || !check_back_adjustment_plan(*read)) return false;
  } else if (plan.kind != "day" && plan.kind != "week" && plan.kind != "month") {
    return false;
  }
  const JsonValue* adjustment = member(binding, "back_adjustment");
  return is_continuous_series(canonical) && text_member_is(binding, "canonical_id", canonical) &&
         text_member_is(binding, "history_price_mode", "back_adjusted") && adjustment != nullptr &&
         adjustment->is_object();
}

// A back-adjustment plan (object or array of three) that repeats a member or
// holds an offset object that does.
bool adjustment_repeats_member(JsonRef plan) {
  if (repeats_member(plan)) return true;
  std::optional<JsonRef> offsets;
  if (plan.is_object()) {
    offsets = plan.find("offsets");
  } else if (plan.is_array() && plan.size() == 3) {
    std::uint32_t i = 0;
    for (JsonRef e : plan.elements()) {
      if (i++ == 2) offsets = e;
    }
  }
  if (!offsets) return false;
  for (JsonRef o : offsets->elements()) {
    if (repeats_member(o)) return true;
  }
  return false;
}

}  // namespace

bool is_continuous_series(std::string_view canonical) {
  if (!canonical.starts_with("future:")) return false;
  const std::string_view last = canonical.substr(canonical.rfind(':') + 1);
  if (last.size() < 2 || last.back() != '0') return false;
  return std::all_of(last.begin(), last.end() - 1, [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<BackAdjustmentPlan> read_back_adjustment_plan_value(const JsonValue& value) {
  auto members = strict_members(value, {"coverage_from_trading_date", "authority_sha256", "offsets"});
  if (!members) return std::nullopt;
  BackAdjustmentPlan plan;
  std::optional<std::int32_t> coverage = int32_of(*(*members)[0]);
  if (!coverage || (*members)[1]->type() != JsonType::kString || !(*members)[2]->is_array()) return std::nullopt;
  plan.coverage_from_trading_date = *coverage;
  plan.authority_sha256 = (*members)[1]->as_string();
  for (const JsonValue& o : (*members)[2]->as_array()) {
    auto parts = strict_members(o, {"effective_trading_date", "offset"});
    if (!parts) return std::nullopt;
    std::optional<std::int32_t> date = int32_of(*(*parts)[0]);
    std::optional<double> offset = number_of(*(*parts)[1]);
    if (!date || !offset) return std::nullopt;
    plan.offsets.push_back({*date, *offset});
  }
  return plan;
}

JsonValue read_derivation_binding(JsonRef v) {
  JsonValue out = to_json_value(v);
  int given = 0;
  bool repeats = false;
  for (auto m : v.members()) {
    if (m.key() != "back_adjustment") continue;
    ++given;
    repeats = repeats || adjustment_repeats_member(m.value);
  }
  if (given > 1 || repeats) out.set("back_adjustment", JsonValue());
  return out;
}

bool check_back_adjustment_plan(const BackAdjustmentPlan& plan) {
  return apply_back_adjustment(plan, plan.authority_sha256, {}).has_value();
}

Result<void> admit_derived_edge(const ClientDerivationPlan& plan, std::string_view canonical,
                                std::string_view resolution) {
  const bool admitted = plan.price_mode == "back_adjusted" && back_adjusted_admitted(plan, canonical);
  const DerivationRequest& r = plan.request;
  if (plan.mode != kPlanMode || plan.adapter_id != kPlanAdapter || plan.canonical_id != canonical ||
      plan.resolution != resolution || plan.time_label != "bar_end" ||
      !(plan.price_mode == "raw_unadjusted" || plan.price_mode == "unadjusted" || admitted) || r.countback < 1 ||
      r.to < r.from || std::max<std::int64_t>(r.from, 0) < plan.base_data_coverage.from) {
    return fail("derived_plan_invalid");
  }
  if (!admitted_edge(plan)) return fail("derived_edge_not_allowed");
  return {};
}

}  // namespace cme
