#include "decoded_history_object.hpp"

namespace cme {

namespace {

constexpr FieldSpec kDecodedObjectFields[] = {{"key"}, {"bytes"}, {"sha256"}, {"rows"}};
constexpr RecordShape kDecodedObjectShape{"struct DecodedHistoryObject", kDecodedObjectFields};

// Reads one row, reusing `aside` for the members set aside for the source row.
Result<DecodedHistoryRow> read_row(JsonRef v, std::vector<JsonMember>& aside) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DecodedHistoryRow"));
  DecodedHistoryRow out;
  bool period_seen = false;
  aside.clear();
  for (JsonMember m : v.members()) {
    if (m.key() != "period") {
      aside.push_back(m);
      continue;
    }
    if (period_seen) return std::unexpected(duplicate_field(m.name, "period"));
    period_seen = true;
    if (auto st = assign(out.period, read_nullable_text(m.value)); !st) return std::unexpected(std::move(st.error()));
  }
  auto st = decode_members(v, aside, source_row_shape(),
                           [&](std::size_t f, JsonRef x) { return read_source_row_field(out.row, f, x); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<DecodedHistoryObject> read_object(JsonRef v) {
  DecodedHistoryObject o;
  auto st = decode_record(v, kDecodedObjectShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(o.key, read_text(x));
      case 1: return assign(o.bytes, read_u64(x));
      case 2: return assign(o.sha256, read_text(x));
      default: return assign(o.rows, read_decoded_history_rows(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return o;
}

}  // namespace

int match_decoded_history_object_field(std::string_view name) { return kDecodedObjectShape.match(name); }
int match_decoded_history_object_field_bytes(std::span<const std::uint8_t> name) {
  return kDecodedObjectShape.match(as_text(name));
}

Result<DecodedHistoryRow> read_decoded_history_row(JsonRef v) {
  std::vector<JsonMember> aside;
  return read_row(v, aside);
}

Result<std::vector<DecodedHistoryRow>> read_decoded_history_rows(JsonRef v) {
  std::vector<JsonMember> aside;
  aside.reserve(16);
  return read_list(v, [&](JsonRef e) { return read_row(e, aside); });
}

Result<std::vector<DecodedHistoryObject>> read_decoded_history_object(JsonRef v) { return read_list(v, read_object); }

JsonValue write_decoded_history_row(const DecodedHistoryRow& r) {
  JsonValue o = write_source_row(r.row);
  o.set("period", r.period ? JsonValue(*r.period) : JsonValue());
  return o;
}

JsonValue write_decoded_history_object(const DecodedHistoryObject& d) {
  JsonValue o = JsonValue::object();
  o.set("key", d.key);
  o.set("bytes", d.bytes);
  o.set("sha256", d.sha256);
  JsonValue rows = JsonValue::array();
  for (const auto& r : d.rows) rows.push_back(write_decoded_history_row(r));
  o.set("rows", std::move(rows));
  return o;
}

}  // namespace cme
