#include "history_object.hpp"

namespace cme {

namespace {

constexpr FieldSpec kFields[] = {{"key"},  {"bytes"},   {"sha256"}, {"period"},
                                 {"segment"}, {"trading_month", Presence::kNullable},
                                 {"rows"}, {"t_min"},   {"t_max"},  {"first_trading_date"},
                                 {"last_trading_date"}};
constexpr RecordShape kShape{"struct HistoryObject", kFields, true};

}  // namespace

Result<HistoryObject> read_history_object_record(JsonRef v) {
  HistoryObject o;
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(o.key, read_text(x));
      case 1: return assign(o.bytes, read_u64(x));
      case 2: return assign(o.sha256, read_text(x));
      case 3: return assign(o.period, read_text(x));
      case 4: return assign(o.segment, read_text(x));
      case 5: return assign(o.trading_month, read_nullable_text(x));
      case 6: return assign(o.rows, read_u64(x));
      case 7: return assign(o.t_min, read_i64(x));
      case 8: return assign(o.t_max, read_i64(x));
      case 9: return assign(o.first_trading_date, read_i32(x));
      default: return assign(o.last_trading_date, read_i32(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return o;
}

Result<SealedObjectMap> read_history_object(JsonRef v) {
  return read_map(v, [](JsonRef list) { return read_list(list, read_history_object_record); });
}

JsonValue write_history_object(const HistoryObject& o) {
  JsonValue v = JsonValue::object();
  v.set("key", o.key);
  v.set("bytes", o.bytes);
  v.set("sha256", o.sha256);
  v.set("period", o.period);
  v.set("segment", o.segment);
  v.set("trading_month", o.trading_month ? JsonValue(*o.trading_month) : JsonValue());
  v.set("rows", o.rows);
  v.set("t_min", o.t_min);
  v.set("t_max", o.t_max);
  v.set("first_trading_date", o.first_trading_date);
  v.set("last_trading_date", o.last_trading_date);
  return v;
}

JsonValue write_sealed_objects(const SealedObjectMap& objects) {
  JsonValue out = JsonValue::object();
  for (const auto& [name, list] : objects) {
    JsonValue a = JsonValue::array();
    for (const auto& o : list) a.push_back(write_history_object(o));
    out.set(name, std::move(a));
  }
  return out;
}

}  // namespace cme
