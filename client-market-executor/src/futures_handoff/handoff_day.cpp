/*
 * Writes, hashes, reads and compares the body of one handoff day. A single append routine produces
 * the canonical text for both the plain writer and the hash, so the two cannot differ. Reading
 * goes the other way: the text is parsed, its nesting is bounded, and a strict record decoder
 * passes each member by number to `read_handoff_member`. A separate reader cuts two members out of
 * the source text unchanged, and small helpers check the cells and times of rows.
 */
#include "futures_handoff/handoff_day.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "canonical_json.hpp"
#include "json_reader.hpp"
#include "json_text_out.hpp"

namespace cme {
namespace {

// The position of a name here is the field number that `read_handoff_member` switches on, and also
// the place of its value in the array form. Reordering this list without the switch would store
// values in the wrong members. The canonical writer keeps its own order, by name.
constexpr std::array<std::string_view, 25> kHandoffDayNames = {
    "schema", "canonical", "trading_day", "revision", "completeness", "rows_schema", "rows", "rows_count",
    "rows_sha256", "actual_first_t", "actual_last_t", "planned_first_segment_start", "planned_last_segment_end",
    "coverage_epoch", "market_profile_sha256", "rule_sha256", "calendar_sha256", "source_contract", "price_mode",
    "price_tick_contract", "volume_contract", "open_interest_contract", "engine_abi", "source_proof",
    "source_proof_sha256"};

// Levels of arrays and objects in `value`, a container counting as the first:
// each container's own nodes run up to the index in its `p.b`.
std::size_t handoff_value_nesting(JsonRef value) {
  // Walks the nodes in document order with a stack of the ends of the containers still open. In
  // `[[1],2]` the inner array is pushed while the outer one is open, giving 2, and is popped
  // before the value 2 is reached. A scalar gives 0. The walk needs no recursion, so deep input
  // cannot exhaust the call stack here.
  const JsonDocument& doc = value.document();
  const std::uint32_t end = value.following().index();
  std::vector<std::uint32_t> open;
  std::size_t deepest = 0;
  for (std::uint32_t i = value.index(); i < end; ++i) {
    while (!open.empty() && open.back() <= i) open.pop_back();
    const JsonNode& n = doc.node(i);
    if (!n.is_container()) continue;
    // Ended containers were popped first, so the stack size after this push is the depth of this
    // container.
    open.push_back(n.p.b);
    deepest = std::max(deepest, open.size());
  }
  return deepest;
}

// The name is written without escaping, so it must be a plain literal. The comma is part of what
// is written, so this helper cannot write the last member of an object.
void append_handoff_text(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  append_json_string(out, value);
  out += ',';
}

void append_handoff_i64(std::string& out, std::string_view name, std::int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  append_i64(out, value);
  out += ',';
}

// Spilling after each row lets a hashing output work through a long day piece by piece instead of
// gathering it as one string.
void append_handoff_rows(TextOut& out, const std::vector<JsonValue>& rows) {
  out.buf() += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.buf() += ',';
    append_canonical_value(out, rows[i]);
    out.spill();
  }
  out.buf() += ']';
}

// The canonical text, members in name order.
void append_handoff_body(TextOut& out, const HandoffDayBody& b) {
  // The order is kept by hand and is part of the content identity: moving a line changes every
  // hash. A new member has to go in at its sorted place, as `rows`, `rows_count`, `rows_schema`,
  // `rows_sha256` and `rule_sha256` do.
  std::string& s = out.buf();
  s += '{';
  append_handoff_i64(s, "actual_first_t", b.actual_first_t);
  append_handoff_i64(s, "actual_last_t", b.actual_last_t);
  append_handoff_text(s, "calendar_sha256", b.calendar_sha256);
  append_handoff_text(s, "canonical", b.canonical);
  append_handoff_text(s, "completeness", b.completeness);
  append_handoff_text(s, "coverage_epoch", b.coverage_epoch);
  append_handoff_text(s, "engine_abi", b.engine_abi);
  append_handoff_text(s, "market_profile_sha256", b.market_profile_sha256);
  append_handoff_text(s, "open_interest_contract", b.open_interest_contract);
  append_handoff_i64(s, "planned_first_segment_start", b.planned_first_segment_start);
  append_handoff_i64(s, "planned_last_segment_end", b.planned_last_segment_end);
  append_handoff_text(s, "price_mode", b.price_mode);
  append_handoff_text(s, "price_tick_contract", b.price_tick_contract);
  s += "\"revision\":";
  append_u64(s, b.revision);
  s += ",\"rows\":";
  append_handoff_rows(out, b.rows);
  out.buf() += ",\"rows_count\":";
  append_u64(out.buf(), b.rows_count);
  out.buf() += ',';
  append_handoff_text(out.buf(), "rows_schema", b.rows_schema);
  append_handoff_text(out.buf(), "rows_sha256", b.rows_sha256);
  append_handoff_text(out.buf(), "rule_sha256", b.rule_sha256);
  append_handoff_text(out.buf(), "schema", b.schema);
  append_handoff_text(out.buf(), "source_contract", b.source_contract);
  out.buf() += "\"source_proof\":";
  append_canonical_value(out, b.source_proof);
  out.buf() += ',';
  append_handoff_text(out.buf(), "source_proof_sha256", b.source_proof_sha256);
  append_handoff_text(out.buf(), "trading_day", b.trading_day);
  out.buf() += "\"volume_contract\":";
  // The last member in name order is written out by hand, because the text helper would leave a
  // comma before the closing brace.
  append_json_string(out.buf(), b.volume_contract);
  out.buf() += '}';
}

// Stores one member by its index in `kHandoffDayNames`. Counts and hashes are taken as the text
// states them; comparing them with the rows is left to the caller.
Status read_handoff_member(HandoffDayBody& b, std::size_t field, JsonRef v) {
  auto text = [&](std::string& out) { return assign(out, read_text(v)); };
  switch (field) {
    case 0: return text(b.schema);
    case 1: return text(b.canonical);
    case 2: return text(b.trading_day);
    case 3: return assign(b.revision, read_u64(v));
    case 4: return text(b.completeness);
    case 5: return text(b.rows_schema);
    case 6: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      b.rows.clear();
      b.rows.reserve(v.size());
      // Rows stay generic JSON values, so a member this code does not know survives reading and
      // still counts in the rows hash.
      for (JsonRef e : v.elements()) b.rows.push_back(to_json_value(e));
      return {};
    }
    case 7: return assign(b.rows_count, read_u64(v));
    case 8: return text(b.rows_sha256);
    case 9: return assign(b.actual_first_t, read_i64(v));
    case 10: return assign(b.actual_last_t, read_i64(v));
    case 11: return assign(b.planned_first_segment_start, read_i64(v));
    case 12: return assign(b.planned_last_segment_end, read_i64(v));
    case 13: return text(b.coverage_epoch);
    case 14: return text(b.market_profile_sha256);
    case 15: return text(b.rule_sha256);
    case 16: return text(b.calendar_sha256);
    case 17: return text(b.source_contract);
    case 18: return text(b.price_mode);
    case 19: return text(b.price_tick_contract);
    case 20: return text(b.volume_contract);
    case 21: return text(b.open_interest_contract);
    case 22: return text(b.engine_abi);
    // The proof is opaque, so a value of whatever JSON type is accepted, null included.
    case 23: b.source_proof = to_json_value(v); return {};
    // Reached for field 24, the last name. A name added to the table needs a case of its own, or
    // its value would land in this member.
    default: return text(b.source_proof_sha256);
  }
}

constexpr FieldSpec kHandoffDayFields[25] = {
    {kHandoffDayNames[0]},  {kHandoffDayNames[1]},  {kHandoffDayNames[2]},  {kHandoffDayNames[3]},  {kHandoffDayNames[4]},  {kHandoffDayNames[5]},  {kHandoffDayNames[6]},
    {kHandoffDayNames[7]},  {kHandoffDayNames[8]},  {kHandoffDayNames[9]},  {kHandoffDayNames[10]}, {kHandoffDayNames[11]}, {kHandoffDayNames[12]}, {kHandoffDayNames[13]},
    {kHandoffDayNames[14]}, {kHandoffDayNames[15]}, {kHandoffDayNames[16]}, {kHandoffDayNames[17]}, {kHandoffDayNames[18]}, {kHandoffDayNames[19]}, {kHandoffDayNames[20]},
    {kHandoffDayNames[21]}, {kHandoffDayNames[22]}, {kHandoffDayNames[23]}, {kHandoffDayNames[24]}};
constexpr RecordShape kHandoffDayShape{"struct HandoffDayBody", kHandoffDayFields, /*strict=*/true, false, {}, kHandoffDayNames};

}  // namespace

// `TextOut(false)` keeps the text for `take_text`, while the hash functions below pass true and
// end with `finish_hex`.
Result<std::string> write_handoff_day_body(const HandoffDayBody& body) {
  TextOut out(false);
  append_handoff_body(out, body);
  return out.take_text();
}

Result<std::string> write_handoff_day_rows(const std::vector<JsonValue>& rows) {
  TextOut out(false);
  append_handoff_rows(out, rows);
  return out.take_text();
}

// Equals the SHA-256 of the text from `write_handoff_day_body`, since both run
// `append_handoff_body`.
std::string handoff_day_body_sha256(const HandoffDayBody& body) {
  TextOut out(true);
  append_handoff_body(out, body);
  return out.finish_hex();
}

std::string handoff_day_rows_sha256(const std::vector<JsonValue>& rows) {
  TextOut out(true);
  append_handoff_rows(out, rows);
  return out.finish_hex();
}

Result<HandoffDayBody> read_handoff_day_body(std::string_view text) {
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  return read_handoff_day_body_value(doc->root());
}

Result<HandoffDayBody> read_handoff_day_body_value(JsonRef value) {
  // Scalars are refused before the nesting walk. Arrays pass because a body may also be given as
  // its 25 values in declaration order.
  if (!value.is_object() && !value.is_array()) return std::unexpected(invalid_type(value, "struct HandoffDayBody"));
  // A body read out of a larger document nests no deeper than one read from its own text.
  if (handoff_value_nesting(value) > kJsonMaxDepth) return std::unexpected(value.error("recursion limit exceeded"));
  HandoffDayBody body;
  // The decoder settles which members are unknown, repeated or missing; the callback only converts
  // values.
  auto st = decode_record(value, kHandoffDayShape, [&](std::size_t f, JsonRef v) { return read_handoff_member(body, f, v); });
  if (!st) return std::unexpected(st.error());
  return body;
}

// Cuts the two values out of the source by their offsets, so spacing and number spelling survive,
// which writing them again would lose. From `"rows":  [ {"t":1} ]  ,` it returns `[ {"t":1} ]`.
Result<HandoffDayParts> read_handoff_day_parts(std::string_view text) {
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  JsonRef root = doc->root();
  auto raw = [&](JsonRef v) {
    return std::string(doc->text().substr(v.begin_offset(), v.end_offset() - v.begin_offset()));
  };
  HandoffDayParts parts;
  if (root.is_array()) {
    if (root.size() != 2) return std::unexpected(invalid_length(root, root.size(), "struct Parts with 2 elements"));
    // The size check above guarantees that both `next` calls yield an element: the rows first,
    // then the proof.
    ElementCursor cursor(root);
    parts.rows = raw(*cursor.next());
    parts.source_proof = raw(*cursor.next());
    return parts;
  }
  if (!root.is_object()) return std::unexpected(invalid_type(root, "struct Parts"));
  // Optionals tell a member not yet seen from one already read, so a second `rows` is an error and
  // does not replace the first.
  std::optional<std::string> rows, proof;
  for (auto m : root.members()) {
    if (m.key() == "rows") {
      if (rows) return std::unexpected(duplicate_field(m.name, "rows"));
      rows = raw(m.value);
    } else if (m.key() == "source_proof") {
      if (proof) return std::unexpected(duplicate_field(m.name, "source_proof"));
      proof = raw(m.value);
    }
  }
  // When both are absent, `rows` is the one reported.
  if (!rows) return std::unexpected(missing_field(root, "rows"));
  if (!proof) return std::unexpected(missing_field(root, "source_proof"));
  return HandoffDayParts{std::move(*rows), std::move(*proof)};
}

// Lists the members by hand, so a new one must be added here or a difference in it would go
// unnoticed. JSON values compare with their number kind: a row holding 600 differs from one
// holding 600.0.
bool handoff_day_bodies_equal(const HandoffDayBody& a, const HandoffDayBody& b) {
  return a.schema == b.schema && a.canonical == b.canonical && a.trading_day == b.trading_day &&
         a.revision == b.revision && a.completeness == b.completeness && a.rows_schema == b.rows_schema &&
         a.rows == b.rows && a.rows_count == b.rows_count && a.rows_sha256 == b.rows_sha256 &&
         a.actual_first_t == b.actual_first_t && a.actual_last_t == b.actual_last_t &&
         a.planned_first_segment_start == b.planned_first_segment_start &&
         a.planned_last_segment_end == b.planned_last_segment_end && a.coverage_epoch == b.coverage_epoch &&
         a.market_profile_sha256 == b.market_profile_sha256 && a.rule_sha256 == b.rule_sha256 &&
         a.calendar_sha256 == b.calendar_sha256 && a.source_contract == b.source_contract &&
         a.price_mode == b.price_mode && a.price_tick_contract == b.price_tick_contract &&
         a.volume_contract == b.volume_contract && a.open_interest_contract == b.open_interest_contract &&
         a.engine_abi == b.engine_abi && a.source_proof == b.source_proof &&
         a.source_proof_sha256 == b.source_proof_sha256;
}

std::expected<double, CompositeGenerationError> row_number_cell(const JsonValue& row, std::string_view name) {
  if (row.is_object()) {
    auto it = row.as_object().find(name);
    if (it != row.as_object().end()) {
      const JsonValue& v = it->second;
      // Types other than the three number kinds become NAN, so the one finite test below refuses
      // strings and nulls along with non-finite floats. Integers beyond 2^53 may be rounded by the
      // cast.
      double d = v.type() == JsonType::kUInt    ? static_cast<double>(v.as_u64())
                 : v.type() == JsonType::kInt   ? static_cast<double>(v.as_i64())
                 : v.type() == JsonType::kFloat ? v.as_double()
                                                : NAN;
      if (std::isfinite(d)) return d;
    }
  }
  return std::unexpected(CompositeGenerationError::DayInvalid);
}

// An absent open interest is an error here, whereas `merge_futures_handoff` counts it as 0.
std::expected<double, CompositeGenerationError> row_open_interest_cell(const JsonValue& row) {
  return row_number_cell(row, "open_interest");
}

bool strictly_ascending(const std::vector<std::int64_t>& times) {
  // Starts at the second time, so a list of none or one passes. Equal neighbours fail, which also
  // rules out duplicates.
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] <= times[i - 1]) return false;
  }
  return true;
}

}  // namespace cme
