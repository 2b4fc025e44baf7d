#include "manifest_records.hpp"

namespace cme {

namespace {

constexpr FieldSpec kInstrumentFields[] = {
    {"canonical"},
    {"revision"},
    {"first_trading_date", Presence::kNullable},
    {"source_start_ts", Presence::kNullable},
    {"source_start_reason"},
    {"terminal_trading_date", Presence::kNullable},
    {"terminal_source_end_ts", Presence::kNullable},
    {"terminal_reason", Presence::kNullable},
    {"sealed_objects"}};
constexpr RecordShape kInstrumentShape{"struct StableInstrument", kInstrumentFields, true};

constexpr FieldSpec kEdgeFields[] = {
    {"edge_id"},           {"eo_source_contract"},   {"handoff_source_contract"}, {"live_source_contract"},
    {"price_mode"},        {"price_tick_contract"},  {"volume_contract"},         {"open_interest_contract"},
    {"market_profile_sha256"}, {"rule_sha256"},      {"calendar_sha256"},         {"engine_abi"}};
constexpr RecordShape kEdgeShape{"struct SourceCompatibility", kEdgeFields, true};

JsonValue manifest_optional_text(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); }
JsonValue manifest_optional_int(const std::optional<std::int64_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

std::string SourceCompatibility::*const kEdgeMembers[] = {
    &SourceCompatibility::edge_id,           &SourceCompatibility::eo_source_contract,
    &SourceCompatibility::handoff_source_contract, &SourceCompatibility::live_source_contract,
    &SourceCompatibility::price_mode,        &SourceCompatibility::price_tick_contract,
    &SourceCompatibility::volume_contract,   &SourceCompatibility::open_interest_contract,
    &SourceCompatibility::market_profile_sha256, &SourceCompatibility::rule_sha256,
    &SourceCompatibility::calendar_sha256,   &SourceCompatibility::engine_abi};

}  // namespace

Result<int> match_stable_instrument_field(JsonRef at, std::string_view name) {
  return kInstrumentShape.match_strict(at, name);
}
Result<int> match_source_compatibility_field(JsonRef at, std::string_view name) {
  return kEdgeShape.match_strict(at, name);
}

Result<StableInstrument> read_stable_instrument_record(JsonRef v) {
  StableInstrument s;
  auto st = decode_record(v, kInstrumentShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(s.canonical, read_text(x));
      case 1: return assign(s.revision, read_u64(x));
      case 2: return assign(s.first_trading_date, read_nullable_text(x));
      case 3: return assign(s.source_start_ts, read_nullable_i64(x));
      case 4: return assign(s.source_start_reason, read_text(x));
      case 5: return assign(s.terminal_trading_date, read_nullable_text(x));
      case 6: return assign(s.terminal_source_end_ts, read_nullable_i64(x));
      case 7: return assign(s.terminal_reason, read_nullable_text(x));
      default: return assign(s.sealed_objects, read_history_object(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return s;
}

Result<std::map<std::string, StableInstrument>> read_stable_instrument(JsonRef v) {
  return read_map(v, read_stable_instrument_record);
}

Result<SourceCompatibility> read_source_compatibility_record(JsonRef v) {
  SourceCompatibility c;
  auto st = decode_record(v, kEdgeShape, [&](std::size_t f, JsonRef x) { return assign(c.*kEdgeMembers[f], read_text(x)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

Result<std::vector<SourceCompatibility>> read_source_compatibility(JsonRef v) {
  return read_list(v, read_source_compatibility_record);
}

JsonValue write_stable_instrument(const StableInstrument& s) {
  JsonValue o = JsonValue::object();
  o.set("canonical", s.canonical);
  o.set("revision", s.revision);
  o.set("first_trading_date", manifest_optional_text(s.first_trading_date));
  o.set("source_start_ts", manifest_optional_int(s.source_start_ts));
  o.set("source_start_reason", s.source_start_reason);
  o.set("terminal_trading_date", manifest_optional_text(s.terminal_trading_date));
  o.set("terminal_source_end_ts", manifest_optional_int(s.terminal_source_end_ts));
  o.set("terminal_reason", manifest_optional_text(s.terminal_reason));
  o.set("sealed_objects", write_sealed_objects(s.sealed_objects));
  return o;
}

JsonValue write_stable_instruments(const std::map<std::string, StableInstrument>& instruments) {
  JsonValue o = JsonValue::object();
  for (const auto& [name, s] : instruments) o.set(name, write_stable_instrument(s));
  return o;
}

JsonValue write_source_compatibility(const SourceCompatibility& c) {
  JsonValue o = JsonValue::object();
  for (std::size_t i = 0; i < std::size(kEdgeFields); ++i) o.set(kEdgeFields[i].name, c.*kEdgeMembers[i]);
  return o;
}

}  // namespace cme
