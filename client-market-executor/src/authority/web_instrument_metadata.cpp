#include "authority/web_instrument_metadata.hpp"

#include <limits>

#include "back_adjustment/back_adjustment_authority.hpp"
#include "record_codec.hpp"

namespace cme {

namespace {

using namespace codec;
constexpr Presence kMetadataOptional = Presence::kNullable;
using MaybeAny = Nullable<Any>;
using MaybeText = Nullable<Text>;
// The authority document keeps a roll event that repeats a member as null, so its reader refuses it.
struct AdjustmentDocument {
  using type = JsonValue;
  static Result<type> read(JsonRef v) { return read_back_adjustment_document(v); }
  static JsonValue write(const type& v) { return v; }
};

constexpr auto kMetadata = table<WebInstrumentMetadata>(
    "struct WebInstrumentMetadata", TableOptions{.strict = true},
    field<Text>("canonical", &WebInstrumentMetadata::canonical),
    field<Text>("instrument_kind", &WebInstrumentMetadata::instrument_kind),
    field<MaybeAny>("catalog_entry", &WebInstrumentMetadata::catalog_entry, kMetadataOptional),
    field<Map<Text>>("unavailable_periods", &WebInstrumentMetadata::unavailable_periods),
    field<Any>("verified_no_trade_dates", &WebInstrumentMetadata::verified_no_trade_dates),
    field<MaybeAny>("provisional_source_history", &WebInstrumentMetadata::provisional_source_history, kMetadataOptional),
    field<Nullable<AdjustmentDocument>>("back_adjustment", &WebInstrumentMetadata::back_adjustment, kMetadataOptional),
    field<MaybeText>("back_adjustment_unavailable", &WebInstrumentMetadata::back_adjustment_unavailable, kMetadataOptional),
    field<MaybeAny>("mapping_observation", &WebInstrumentMetadata::mapping_observation, kMetadataOptional),
    field<MaybeAny>("back_adjustment_pending", &WebInstrumentMetadata::back_adjustment_pending, kMetadataOptional),
    field<MaybeText>("hot_pack_unavailable", &WebInstrumentMetadata::hot_pack_unavailable, kMetadataOptional),
    field<MaybeAny>("hot_pack_reconstruction", &WebInstrumentMetadata::hot_pack_reconstruction, kMetadataOptional));

void collect_array(const JsonValue& v, std::set<std::int32_t>& out) {
  if (!v.is_array()) return;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  for (const JsonValue& e : v.as_array()) {
    if (e.type() == JsonType::kUInt && e.as_u64() <= static_cast<std::uint64_t>(hi)) {
      out.insert(static_cast<std::int32_t>(e.as_u64()));
    } else if (e.type() == JsonType::kInt && e.as_i64() >= lo) {
      out.insert(static_cast<std::int32_t>(e.as_i64()));
    }
  }
}

}  // namespace

Result<WebInstrumentMetadata> read_web_instrument_metadata(JsonRef v) { return read_with(kMetadata, v); }

JsonValue write_web_instrument_metadata(const WebInstrumentMetadata& r) { return write_with(kMetadata, r); }

JsonValue write_web_instruments(const std::map<std::string, WebInstrumentMetadata>& instruments) {
  JsonValue out = JsonValue::object();
  for (const auto& [canonical, record] : instruments) out.set(canonical, write_web_instrument_metadata(record));
  return out;
}

std::set<std::int32_t> collect_verified_no_trade_dates(const JsonValue& value, std::string_view key) {
  std::set<std::int32_t> out;
  if (value.is_array()) {
    collect_array(value, out);
  } else if (value.is_object()) {
    const auto& members = value.as_object();
    if (auto it = members.find("*"); it != members.end()) collect_array(it->second, out);
    if (auto it = members.find(key); it != members.end()) collect_array(it->second, out);
  }
  return out;
}

}  // namespace cme
