/*
 * Turns a composite generation record into a JSON object, then into canonical text, then into the
 * SHA-256 that serves as its generation id. composite_generation_id calls
 * write_composite_generation, which runs the canonical writer over composite_generation_value.
 * Member names and values both enter the hashed text, so changing either here changes the ids.
 * calendar_entries_from stands apart: it cuts a calendar's list down to the entries from a given
 * date on, for comparing two calendars.
 */
#include "futures_handoff/composite_generation.hpp"

#include "canonical_json.hpp"

namespace cme {

std::string_view composite_generation_error_name(CompositeGenerationError e) {
  switch (e) {
    case CompositeGenerationError::IdentityInvalid: return "IdentityInvalid";
    case CompositeGenerationError::SourceCompatibilityMissing: return "SourceCompatibilityMissing";
    case CompositeGenerationError::DayInvalid: return "DayInvalid";
    case CompositeGenerationError::DayContentMismatch: return "DayContentMismatch";
    case CompositeGenerationError::DaySequenceInvalid: return "DaySequenceInvalid";
    case CompositeGenerationError::DayMissing: return "DayMissing";
    case CompositeGenerationError::DayExtra: return "DayExtra";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return "IdentityInvalid";
}

JsonValue write_live_identity(const LiveIdentity& l) {
  JsonValue v = JsonValue::object();
  v.set("trading_day", l.trading_day);
  v.set("coverage_epoch", l.coverage_epoch);
  v.set("source_contract", l.source_contract);
  v.set("price_mode", l.price_mode);
  v.set("price_tick_contract", l.price_tick_contract);
  v.set("volume_contract", l.volume_contract);
  v.set("open_interest_contract", l.open_interest_contract);
  v.set("market_profile_sha256", l.market_profile_sha256);
  v.set("rule_sha256", l.rule_sha256);
  v.set("calendar_sha256", l.calendar_sha256);
  v.set("engine_abi", l.engine_abi);
  return v;
}

JsonValue composite_generation_value(const FuturesCompositeGeneration& r) {
  JsonValue v = JsonValue::object();
  v.set("schema", r.schema);
  v.set("canonical", r.canonical);
  v.set("eo_generation", r.eo_generation);
  v.set("eo_manifest_sha256", r.eo_manifest_sha256);
  v.set("coverage_catalog_sha256", r.coverage_catalog_sha256);
  v.set("selected_last_trading_date", r.selected_last_trading_date);
  v.set("source_compatibility_edge_id", r.source_compatibility_edge_id);
  // Days are written in record order, and that order is part of the hash: the same two days
  // swapped give a different id.
  JsonValue days = JsonValue::array();
  for (const auto& d : r.handoff_days) {
    JsonValue e = JsonValue::object();
    e.set("trading_day", d.trading_day);
    e.set("revision", d.revision);
    e.set("content_sha256", d.content_sha256);
    e.set("coverage_epoch", d.coverage_epoch);
    days.push_back(std::move(e));
  }
  v.set("handoff_days", std::move(days));
  v.set("live_identity", write_live_identity(r.live_identity));
  if (r.live_snapshot_identity) {
    JsonValue s = JsonValue::object();
    s.set("subscription_generation", r.live_snapshot_identity->subscription_generation);
    s.set("revision", r.live_snapshot_identity->revision);
    s.set("as_of_ns", r.live_snapshot_identity->as_of_ns);
    s.set("rows_sha256", r.live_snapshot_identity->rows_sha256);
    v.set("live_snapshot_identity", std::move(s));
  } else {
    // An explicit null keeps the member present, so adding a snapshot later changes its value and
    // with it the id.
    v.set("live_snapshot_identity", nullptr);
  }
  v.set("live_trading_day", r.live_trading_day);
  v.set("live_coverage_epoch", r.live_coverage_epoch);
  v.set("rule_sha256", r.rule_sha256);
  v.set("calendar_sha256", r.calendar_sha256);
  v.set("engine_abi", r.engine_abi);
  return v;
}

Result<std::string> write_composite_generation(const FuturesCompositeGeneration& record) {
  return write_canonical_json(composite_generation_value(record));
}

Result<std::string> composite_generation_id(const OwnedCompositeGeneration& owned) {
  // The copy leaves the caller's record as it is. The id is that of the current schema whatever
  // schema text the record holds, and the stored generation_id is neither read nor updated.
  FuturesCompositeGeneration record = owned.record;
  record.schema = std::string(kCompositeGenerationSchema);
  auto text = write_composite_generation(record);
  if (!text) return fail("futures_composite_encode");
  return sha256_hex(*text);
}

std::optional<std::vector<JsonValue>> calendar_entries_from(const JsonValue& object, std::string_view key,
                                                            std::string_view date) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.as_object().find(key);
  if (it == object.as_object().end() || !it->second.is_array()) return std::nullopt;
  std::vector<JsonValue> out;
  for (const JsonValue& e : it->second.as_array()) {
    // Points into the entry itself, and stays null when the entry carries no readable date.
    const std::string* d = nullptr;
    if (e.type() == JsonType::kString) {
      d = &e.as_string();
    } else if (e.is_object()) {
      auto m = e.as_object().find("date");
      if (m != e.as_object().end() && m->second.type() == JsonType::kString) d = &m->second.as_string();
    }
    // Byte order matches date order for zero-padded year-month-day texts. From "2025-10-01" on,
    // "2025-09-30" is dropped and an object dated "2025-10-01" is kept whole. If nothing is left
    // the result is an empty list, which differs from the none returned for a missing array.
    if (d && std::string_view(*d) >= date) out.push_back(e);
  }
  return out;
}

}  // namespace cme
