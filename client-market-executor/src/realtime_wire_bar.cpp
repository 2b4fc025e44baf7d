#include "realtime_wire_bar.hpp"

namespace cme {

namespace {

constexpr FieldSpec kBarFields[] = {
    {"t"},      {"open"},
    {"high"},   {"low"},
    {"close"},  {"volume"},
    {"open_interest", Presence::kDefaulted}, {"trading_date", Presence::kDefaulted},
    {"symbol", Presence::kDefaulted}};
constexpr FieldAlias kBarAliases[] = {{"vol", 5}};
constexpr RecordShape kBarShape{"struct RealtimeWireBar", kBarFields, false, false, kBarAliases};

constexpr FieldSpec kDerivationRequestFields[] = {
    {"operation"},     {"plan_ref"},
    {"client_instance_id"}, {"canonical_id"},
    {"resolution"},    {"base_resolution"},
    {"trading_day"},   {"subscription_generation"},
    {"revision"},      {"as_of_ns"},
    {"completeness"},  {"coverage_epoch"},
    {"rule_version"},  {"rule_sha256"},
    {"bars", Presence::kDefaulted}, {"bar", Presence::kDefaulted}};
constexpr RecordShape kDerivationRequestShape{"struct RealtimeDerivationRequest", kDerivationRequestFields};

constexpr FieldSpec kOperationFields[] = {{"request"}};
constexpr RecordShape kOperationShape{"struct variant Request::Realtime", kOperationFields};

Result<std::optional<RealtimeWireBar>> read_nullable_bar(JsonRef v) {
  if (v.is_null()) return std::optional<RealtimeWireBar>();
  auto r = read_realtime_wire_bar(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<RealtimeWireBar>(std::move(*r));
}

}  // namespace

int realtime_wire_bar_field(std::string_view name) {
  int i = kBarShape.match(name);
  return i < 0 ? 9 : i;
}
int match_realtime_wire_bar_field_bytes(std::span<const std::uint8_t> name) {
  return realtime_wire_bar_field(as_text(name));
}
int match_realtime_derivation_request_field(std::string_view name) { return kDerivationRequestShape.match(name); }
int match_realtime_derivation_request_field_bytes(std::span<const std::uint8_t> name) {
  return kDerivationRequestShape.match(as_text(name));
}

Result<RealtimeWireBar> read_realtime_wire_bar(JsonRef v) {
  RealtimeWireBar b;
  auto st = decode_record(v, kBarShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(b.t, read_i64(x));
      case 1: return assign(b.open, read_f64(x));
      case 2: return assign(b.high, read_f64(x));
      case 3: return assign(b.low, read_f64(x));
      case 4: return assign(b.close, read_f64(x));
      case 5: return assign(b.volume, read_f64(x));
      case 6: return assign(b.open_interest, read_nullable_f64(x));
      case 7: return assign(b.trading_date, read_nullable_text(x));
      default: return assign(b.symbol, read_nullable_text(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return b;
}

Result<std::vector<RealtimeWireBar>> read_realtime_wire_bars(JsonRef v) { return read_list(v, read_realtime_wire_bar); }

Result<RealtimeDerivationRequest> read_realtime_derivation_request(JsonRef v) {
  RealtimeDerivationRequest r;
  std::string* texts[] = {&r.operation,  &r.plan_ref,        &r.client_instance_id, &r.canonical_id,
                          &r.resolution, &r.base_resolution, &r.trading_day};
  std::string* tail_texts[] = {&r.completeness, &r.coverage_epoch, &r.rule_version, &r.rule_sha256};
  std::uint64_t* numbers[] = {&r.subscription_generation, &r.revision, &r.as_of_ns};
  auto st = decode_record(v, kDerivationRequestShape, [&](std::size_t f, JsonRef x) -> Status {
    if (f <= 6) return assign(*texts[f], read_text(x));
    if (f <= 9) return assign(*numbers[f - 7], read_u64(x));
    if (f <= 13) return assign(*tail_texts[f - 10], read_text(x));
    if (f == 14) return assign(r.bars, read_realtime_wire_bars(x));
    return assign(r.bar, read_nullable_bar(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

Result<RealtimeDerivationRequest> read_realtime_operation(JsonRef v, std::size_t skip_elements) {
  RealtimeDerivationRequest r;
  auto st = decode_record(
      v, kOperationShape, [&](std::size_t, JsonRef x) { return assign(r, read_realtime_derivation_request(x)); },
      skip_elements);
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

namespace {

JsonValue optional_number(const std::optional<double>& v) { return v ? JsonValue(*v) : JsonValue(); }
JsonValue wire_optional_text(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); }

}  // namespace

JsonValue write_realtime_wire_bar(const RealtimeWireBar& b) {
  // Realtime answers write every bar of the day on each update, so the members
  // go in already in name order, each appended at the end without a search.
  JsonValue::Object o;
  const auto append = [&o](std::string_view name, JsonValue v) { o.emplace_hint(o.end(), name, std::move(v)); };
  append("close", b.close);
  append("high", b.high);
  append("low", b.low);
  append("open", b.open);
  append("open_interest", optional_number(b.open_interest));
  append("symbol", wire_optional_text(b.symbol));
  append("t", b.t);
  append("trading_date", wire_optional_text(b.trading_date));
  append("volume", b.volume);
  return JsonValue(std::move(o));
}

JsonValue write_realtime_derivation_request(const RealtimeDerivationRequest& r) {
  JsonValue o = JsonValue::object();
  o.set("operation", r.operation);
  o.set("plan_ref", r.plan_ref);
  o.set("client_instance_id", r.client_instance_id);
  o.set("canonical_id", r.canonical_id);
  o.set("resolution", r.resolution);
  o.set("base_resolution", r.base_resolution);
  o.set("trading_day", r.trading_day);
  o.set("subscription_generation", r.subscription_generation);
  o.set("revision", r.revision);
  o.set("as_of_ns", r.as_of_ns);
  o.set("completeness", r.completeness);
  o.set("coverage_epoch", r.coverage_epoch);
  o.set("rule_version", r.rule_version);
  o.set("rule_sha256", r.rule_sha256);
  JsonValue bars = JsonValue::array();
  for (const auto& b : r.bars) bars.push_back(write_realtime_wire_bar(b));
  o.set("bars", std::move(bars));
  o.set("bar", r.bar ? write_realtime_wire_bar(*r.bar) : JsonValue());
  return o;
}

}  // namespace cme
