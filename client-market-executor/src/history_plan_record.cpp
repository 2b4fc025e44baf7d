/*
 * Converts history plans and their planned objects between JSON and the C++ records. Reading is
 * driven by field tables: decode_record passes a member's number and value to a lambda, which
 * stores the value in the matching C++ member, and the first failure ends the read. The numbers
 * are positions in the tables, so tables, switches and pointer arrays must change together.
 * Writing goes the other way, member by member under the same names, and shares the word table of
 * the delivery kinds with the reader.
 */
#include "history_plan_record.hpp"

namespace cme {

namespace {

// Indexed by the numeric value of PlannedObjectKind, so the order must follow the enum. Swapping
// two words would silently swap their meaning in both reading and writing.
constexpr std::string_view kKindWords[] = {"hot_pack", "ordinary", "boundary_no_data", "source_pending"};

// A position here is the member number used in read_planned_history_object and the element
// position in the array form. Inserting a member in the middle shifts all later numbers.
constexpr FieldSpec kPlannedObjectFields[] = {
    {"kind"},     {"key"},   {"bytes"},   {"sha256"}, {"rows"}, {"t_min"}, {"t_max"}, {"segment"},
    {"trading_month", Presence::kNullable},         {"requested_period", Presence::kNullable},
    {"requested_period_rows", Presence::kNullable}, {"expected_latest", Presence::kNullable},
    {"rows_by_period"}};
constexpr RecordShape kPlannedObjectShape{"struct PlannedHistoryObject", kPlannedObjectFields};

// Numbers run from 0 for `execution_mode` to 23 for `boundary_next_time`; read_history_plan relies
// on them, including the two unbroken runs of plain texts at 0 to 4 and 7 to 14.
constexpr FieldSpec kHistoryPlanFields[] = {
    {"execution_mode"},
    {"window_contract"},
    {"canonical"},
    {"requested_resolution"},
    {"base_period"},
    {"requires_derivation"},
    {"delivery"},
    {"generation"},
    {"manifest_sha256"},
    {"through_trading_date"},
    {"rule_sha256"},
    {"calendar_sha256"},
    {"engine_abi"},
    {"coverage_catalog_sha256"},
    {"instrument_first_trading_date"},
    {"instrument_terminal_trading_date", Presence::kNullable},
    {"instrument_terminal_reason", Presence::kNullable},
    {"selected_first_trading_date"},
    {"selected_last_trading_date"},
    {"price_mode"},
    {"source_contract"},
    {"objects"},
    {"boundary_reason", Presence::kNullable},
    {"boundary_next_time", Presence::kNullable}};
constexpr RecordShape kHistoryPlanShape{"struct HistoryPlan", kHistoryPlanFields};

// Only an absent value becomes null; a present but empty text stays an empty string.
JsonValue plan_optional_text(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); }
template <class T>
JsonValue plan_optional_int(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}

}  // namespace

// Does no range check, so `kind` must be one of the declared enumerators; any other value would
// index past the table.
std::string_view planned_object_kind_word(PlannedObjectKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

int match_history_plan_field(std::string_view name) { return kHistoryPlanShape.match(name); }
int match_history_plan_field_bytes(std::span<const std::uint8_t> name) { return kHistoryPlanShape.match(as_text(name)); }
int match_planned_history_object_field(std::string_view name) {
  int i = kPlannedObjectShape.match(name);
  // Turns "no match" into 13, one past the last member. match_history_plan_field keeps the
  // negative result instead, so callers cannot test both for an unknown name in the same way.
  return i < 0 ? 13 : i;
}
int match_planned_history_object_field_bytes(std::span<const std::uint8_t> name) {
  return match_planned_history_object_field(as_text(name));
}

Result<PlannedObjectKind> match_planned_object_kind(JsonRef at, std::string_view word) {
  for (std::size_t i = 0; i < std::size(kKindWords); ++i) {
    // The position of the word is the enum value, so "boundary_no_data" at index 2 gives
    // kBoundaryNoData.
    if (kKindWords[i] == word) return static_cast<PlannedObjectKind>(i);
  }
  return std::unexpected(unknown_variant(at, word, kKindWords));
}

Result<PlannedObjectKind> match_planned_object_kind_bytes(JsonRef at, std::span<const std::uint8_t> word) {
  // Decoded as text first because an unknown word is passed on to the failure. A replaced byte
  // cannot produce a false match, since the known words are plain ASCII.
  return match_planned_object_kind(at, utf8_lossy(word));
}

Result<PlannedObjectKind> read_planned_object_kind(JsonRef v) {
  auto r = read_enum(v, kKindWords);
  if (!r) return std::unexpected(std::move(r.error()));
  // read_enum yields a position in kKindWords, so this cast too depends on the table following the
  // enum order.
  return static_cast<PlannedObjectKind>(*r);
}

Result<std::map<std::string, std::uint64_t>> read_rows_by_period(JsonRef v) { return read_map(v, read_u64); }

Result<std::optional<std::map<std::string, std::uint64_t>>> next_rows_by_period_element(ElementCursor& cursor) {
  return read_element(cursor, read_rows_by_period);
}

Result<PlannedHistoryObject> read_planned_history_object(JsonRef v) {
  PlannedHistoryObject o;
  // The lambda fills `o` as members arrive. If one fails, the partly filled record is dropped and
  // only the error is returned.
  auto st = decode_record(v, kPlannedObjectShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(o.kind, read_text(x));  // the planner's word, not checked
      case 1: return assign(o.key, read_text(x));
      case 2: return assign(o.bytes, read_u64(x));
      case 3: return assign(o.sha256, read_text(x));
      case 4: return assign(o.rows, read_u64(x));
      case 5: return assign(o.t_min, read_i64(x));
      case 6: return assign(o.t_max, read_i64(x));
      case 7: return assign(o.segment, read_text(x));
      case 8: return assign(o.trading_month, read_nullable_text(x));
      case 9: return assign(o.requested_period, read_nullable_text(x));
      case 10: return assign(o.requested_period_rows, read_nullable_u64(x));
      case 11: return assign(o.expected_latest, read_nullable_i64(x));
      // Stands for number 12. A member added to the end of the table needs its own case, or its
      // value would be read as a map of counts.
      default: return assign(o.rows_by_period, read_rows_by_period(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return o;
}

Result<std::vector<PlannedHistoryObject>> read_planned_history_objects(JsonRef v) {
  return read_list(v, read_planned_history_object);
}

Result<HistoryPlan> read_history_plan(JsonRef v) {
  HistoryPlan p;
  // Pointers to the plain text members 0 to 4, in table order, so the member number is the index.
  std::string* texts[] = {&p.execution_mode, &p.window_contract, &p.canonical, &p.requested_resolution, &p.base_period};
  // The same for the texts 7 to 14, shifted by seven: `through_trading_date` has number 9 and sits
  // at index 2. A wrong order would go unnoticed, as all of them are strings.
  std::string* mid_texts[] = {&p.generation,  &p.manifest_sha256, &p.through_trading_date,   &p.rule_sha256,
                              &p.calendar_sha256, &p.engine_abi, &p.coverage_catalog_sha256, &p.instrument_first_trading_date};
  auto st = decode_record(v, kHistoryPlanShape, [&](std::size_t f, JsonRef x) -> Status {
    // The two text runs are handled first; the switch below then only has to name the remaining
    // numbers, with 23 as its default.
    if (f <= 4) return assign(*texts[f], read_text(x));
    if (f >= 7 && f <= 14) return assign(*mid_texts[f - 7], read_text(x));
    switch (f) {
      case 5: return assign(p.requires_derivation, read_bool(x));
      case 6: return assign(p.delivery, read_planned_object_kind(x));
      case 15: return assign(p.instrument_terminal_trading_date, read_nullable_text(x));
      case 16: return assign(p.instrument_terminal_reason, read_nullable_text(x));
      case 17: return assign(p.selected_first_trading_date, read_text(x));
      case 18: return assign(p.selected_last_trading_date, read_text(x));
      case 19: return assign(p.price_mode, read_text(x));
      case 20: return assign(p.source_contract, read_text(x));
      case 21: return assign(p.objects, read_planned_history_objects(x));
      case 22: return assign(p.boundary_reason, read_nullable_text(x));
      default: return assign(p.boundary_next_time, read_nullable_i64(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

JsonValue write_planned_history_object(const PlannedHistoryObject& o) {
  JsonValue v = JsonValue::object();
  v.set("kind", o.kind);
  v.set("key", o.key);
  v.set("bytes", o.bytes);
  v.set("sha256", o.sha256);
  v.set("rows", o.rows);
  v.set("t_min", o.t_min);
  v.set("t_max", o.t_max);
  v.set("segment", o.segment);
  v.set("trading_month", plan_optional_text(o.trading_month));
  v.set("requested_period", plan_optional_text(o.requested_period));
  v.set("requested_period_rows", plan_optional_int(o.requested_period_rows));
  v.set("expected_latest", plan_optional_int(o.expected_latest));
  JsonValue rows = JsonValue::object();
  // The map is sorted by text, so "1d" is written before "1m" whatever order the counts were added
  // in.
  for (const auto& [period, n] : o.rows_by_period) rows.set(period, n);
  v.set("rows_by_period", std::move(rows));
  return v;
}

JsonValue write_history_plan(const HistoryPlan& p) {
  JsonValue v = JsonValue::object();
  v.set("execution_mode", p.execution_mode);
  v.set("window_contract", p.window_contract);
  v.set("canonical", p.canonical);
  v.set("requested_resolution", p.requested_resolution);
  v.set("base_period", p.base_period);
  v.set("requires_derivation", p.requires_derivation);
  // Written as a word and not as its number, which the reader takes back through the same table.
  v.set("delivery", planned_object_kind_word(p.delivery));
  v.set("generation", p.generation);
  v.set("manifest_sha256", p.manifest_sha256);
  v.set("through_trading_date", p.through_trading_date);
  v.set("rule_sha256", p.rule_sha256);
  v.set("calendar_sha256", p.calendar_sha256);
  v.set("engine_abi", p.engine_abi);
  v.set("coverage_catalog_sha256", p.coverage_catalog_sha256);
  v.set("instrument_first_trading_date", p.instrument_first_trading_date);
  v.set("instrument_terminal_trading_date", plan_optional_text(p.instrument_terminal_trading_date));
  v.set("instrument_terminal_reason", plan_optional_text(p.instrument_terminal_reason));
  v.set("selected_first_trading_date", p.selected_first_trading_date);
  v.set("selected_last_trading_date", p.selected_last_trading_date);
  v.set("price_mode", p.price_mode);
  v.set("source_contract", p.source_contract);
  // Starts as an array, so a plan without objects, such as a boundary plan, writes [] and not
  // null.
  JsonValue objects = JsonValue::array();
  for (const auto& o : p.objects) objects.push_back(write_planned_history_object(o));
  v.set("objects", std::move(objects));
  v.set("boundary_reason", plan_optional_text(p.boundary_reason));
  v.set("boundary_next_time", plan_optional_int(p.boundary_next_time));
  return v;
}

}  // namespace cme
