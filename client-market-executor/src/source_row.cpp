#include "source_row.hpp"

namespace cme {

namespace {

constexpr FieldSpec kSourceRowFields[] = {{"t"},      {"open"},   {"high"},          {"low"},
                                          {"close"},  {"volume"}, {"open_interest"}, {"trading_date"}};
constexpr RecordShape kSourceRowShape{"struct SourceRow", kSourceRowFields};

constexpr FieldSpec kOffsetFields[] = {{"effective_trading_date"}, {"offset"}};
constexpr RecordShape kOffsetShape{"struct BackAdjustmentOffset", kOffsetFields};

constexpr FieldSpec kBackAdjustmentPlanFields[] = {{"coverage_from_trading_date"}, {"authority_sha256"}, {"offsets"}};
constexpr RecordShape kBackAdjustmentPlanShape{"struct BackAdjustmentPlan", kBackAdjustmentPlanFields};

constexpr FieldSpec kBackAdjustmentRequestFields[] = {{"plan"}, {"expected_authority_sha256"}, {"rows"}};
constexpr RecordShape kBackAdjustmentRequestShape{"struct variant Request::BackAdjustment", kBackAdjustmentRequestFields};

Result<BackAdjustmentOffset> read_offset(JsonRef v) {
  BackAdjustmentOffset o;
  auto st = decode_record(v, kOffsetShape, [&](std::size_t f, JsonRef x) -> Status {
    return f == 0 ? assign(o.effective_trading_date, read_i32(x)) : assign(o.offset, read_f64(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return o;
}

}  // namespace

const RecordShape& source_row_shape() { return kSourceRowShape; }

int match_source_row_field(std::string_view name) { return kSourceRowShape.match(name); }
int match_source_row_field_bytes(std::span<const std::uint8_t> name) { return kSourceRowShape.match(as_text(name)); }
int match_back_adjustment_field(std::string_view name) { return kBackAdjustmentRequestShape.match(name); }

int match_back_adjustment_plan_field_bytes(std::span<const std::uint8_t> name) {
  return kBackAdjustmentPlanShape.match(as_text(name));
}
int match_back_adjustment_offset_field_bytes(std::span<const std::uint8_t> name) {
  return kOffsetShape.match(as_text(name));
}

Status read_source_row_field(SourceRow& r, std::size_t field, JsonRef x) {
  switch (field) {
    case 0: return assign(r.t, read_i64(x));
    case 1: return assign(r.open, read_f64(x));
    case 2: return assign(r.high, read_f64(x));
    case 3: return assign(r.low, read_f64(x));
    case 4: return assign(r.close, read_f64(x));
    case 5: return assign(r.volume, read_i64(x));
    case 6: return assign(r.open_interest, read_i64(x));
    default: return assign(r.trading_date, read_i32(x));
  }
}

Result<SourceRow> read_source_row(JsonRef v) {
  SourceRow r;
  auto st = decode_record(v, kSourceRowShape, [&](std::size_t f, JsonRef x) { return read_source_row_field(r, f, x); });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

Result<std::vector<SourceRow>> read_source_rows(JsonRef v) { return read_list(v, read_source_row); }

Result<BackAdjustmentPlan> read_back_adjustment_plan(JsonRef v) {
  BackAdjustmentPlan p;
  auto st = decode_record(v, kBackAdjustmentPlanShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(p.coverage_from_trading_date, read_i32(x));
      case 1: return assign(p.authority_sha256, read_text(x));
      default: return assign(p.offsets, read_back_adjustment_offsets(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

Result<std::vector<BackAdjustmentOffset>> read_back_adjustment_offsets(JsonRef v) { return read_list(v, read_offset); }

Result<BackAdjustmentRequest> read_back_adjustment_request(JsonRef v, std::size_t skip_elements) {
  BackAdjustmentRequest r;
  auto st = decode_record(v, kBackAdjustmentRequestShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(r.plan, read_back_adjustment_plan(x));
      case 1: return assign(r.expected_authority_sha256, read_text(x));
      default: return assign(r.rows, read_source_rows(x));
    }
  }, skip_elements);
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

JsonValue write_source_row(const SourceRow& r) {
  JsonValue o = JsonValue::object();
  o.set("t", r.t);
  o.set("open", r.open);
  o.set("high", r.high);
  o.set("low", r.low);
  o.set("close", r.close);
  o.set("volume", r.volume);
  o.set("open_interest", r.open_interest);
  o.set("trading_date", r.trading_date);
  return o;
}

JsonValue write_back_adjustment_offset(const BackAdjustmentOffset& o) {
  JsonValue v = JsonValue::object();
  v.set("effective_trading_date", o.effective_trading_date);
  v.set("offset", o.offset);
  return v;
}

JsonValue write_back_adjustment_plan(const BackAdjustmentPlan& p) {
  JsonValue v = JsonValue::object();
  v.set("coverage_from_trading_date", p.coverage_from_trading_date);
  v.set("authority_sha256", p.authority_sha256);
  JsonValue offsets = JsonValue::array();
  for (const auto& o : p.offsets) offsets.push_back(write_back_adjustment_offset(o));
  v.set("offsets", std::move(offsets));
  return v;
}

}  // namespace cme
