// Strict JSON reader for engine records.
//
// A text is tokenised once into a flat vector of nodes (no tree of allocated
// nodes). Every object member is kept in document order, repeated names
// included, so record readers can refuse duplicates. Numbers keep their kind:
// a non-negative integer (u64), a negative integer (i64), or a number written
// with a fraction or an exponent (f64). Every node knows its byte offset, and
// every failure reads "<reason> at line L column C".
//
// On top of the tokens sit the typed value readers (i32, i64, u64, u16, f64,
// bool, text, lists, keyed maps, enumeration words) and `decode_record`, which
// decodes a record from its object or positional-array form from a small
// member table. All decoding failure texts come from this one module.
//
// A record reader is a member table plus one switch:
//
//   constexpr FieldSpec kFields[] = {{"key"}, {"bytes"}, {"note", Presence::kNullable}};
//   constexpr RecordShape kShape{"struct Thing", kFields, /*strict=*/true};
//   Result<Thing> read_thing(JsonRef v) {
//     Thing t;
//     auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
//       switch (f) {
//         case 0: return assign(t.key, read_text(x));
//         case 1: return assign(t.bytes, read_u64(x));
//         default: return assign(t.note, read_nullable_text(x));
//       }
//     });
//     if (!st) return std::unexpected(std::move(st.error()));
//     return t;
//   }
//
// JsonRef handles point into their JsonDocument: keep the document alive and
// in place (do not move it) while handles are in use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine_error.hpp"

namespace cme {

// Error code of every reader failure; the text is in `Error::detail`.
inline constexpr std::string_view kJsonInvalid = "json_invalid";
// Largest text the reader accepts (64 MiB); longer texts are refused unread.
inline constexpr std::size_t kJsonMaxInput = 67108864;
// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kJsonMaxDepth = 128;
// Largest text any caller may allow (node offsets are 32-bit).
inline constexpr std::size_t kJsonMaxOffsetInput = 4294967295u;

using Status = std::expected<void, Error>;

enum class JsonType : std::uint8_t { kNull, kBool, kUInt, kInt, kFloat, kString, kArray, kObject };

// Where a text comes from. Only the too-long array failure differs: a request
// says "invalid length N, expected M elements in sequence", a signed document
// says "trailing characters".
enum class JsonSource : std::uint8_t { kRequest, kDocument };

// One token of a parsed text (16 bytes). Begin offsets of 2^27 and more do not
// fit `head`; a document of such a text keeps every begin offset in a side
// table instead (JsonDocument::begin_of), so short texts pay nothing for it.
struct JsonNode {
  std::uint32_t head;  // bits 0-26 begin offset (short texts), 27-29 type, 30 flag
  std::uint32_t end;   // byte offset one past the value's last character
  struct Pair {
    std::uint32_t a;   // containers: elements or members; strings: byte offset
    std::uint32_t b;   // containers: index of the node after the value; strings: length
  };
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    Pair p;
  };
  static constexpr std::uint32_t kOffsetMask = (1u << 27) - 1;
  JsonType type() const { return static_cast<JsonType>((head >> 27) & 7); }
  // The bool value; for strings: the bytes live in the decoded arena.
  bool flag() const { return (head >> 30) & 1; }
  bool is_container() const { return type() == JsonType::kArray || type() == JsonType::kObject; }
};
static_assert(sizeof(JsonNode) == 16);

class JsonDocument;
class JsonElements;
class JsonMembers;

// A cheap handle to one value of a parsed document.
class JsonRef {
 public:
  JsonRef() = default;
  JsonRef(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  JsonType type() const { return node().type(); }
  bool is_null() const { return type() == JsonType::kNull; }
  bool is_object() const { return type() == JsonType::kObject; }
  bool is_array() const { return type() == JsonType::kArray; }
  bool is_string() const { return type() == JsonType::kString; }
  bool is_number() const {
    auto t = type();
    return t == JsonType::kUInt || t == JsonType::kInt || t == JsonType::kFloat;
  }
  bool bool_value() const { return node().flag(); }
  std::uint64_t uint_value() const { return node().u; }
  std::int64_t int_value() const { return node().i; }
  double float_value() const { return node().f; }
  // Any number as a double (integers converted to the nearest double).
  double number_value() const;
  // The decoded string bytes (valid UTF-8); empty for non-strings.
  std::string_view string_value() const;
  // Elements of an array or members of an object.
  std::uint32_t size() const {
    const JsonNode& n = node();
    return n.is_container() ? n.p.a : n.type() == JsonType::kString ? n.p.b : 0;
  }
  std::uint32_t begin_offset() const;
  std::uint32_t end_offset() const { return node().end; }
  std::uint32_t index() const { return index_; }
  const JsonDocument& document() const { return *doc_; }

  // Array elements in order (none for non-arrays).
  JsonElements elements() const;
  // Object members in document order, repeats included (none for non-objects).
  JsonMembers members() const;

  // The first member named `key` of an object, or none (also for non-objects).
  std::optional<JsonRef> find(std::string_view key) const;
  // The value right after this one (skips the whole subtree).
  JsonRef following() const {
    const JsonNode& n = node();
    return JsonRef(doc_, n.is_container() ? n.p.b : index_ + 1);
  }

  // A decode failure at this value: "<message> at line L column C".
  Error error(std::string_view message) const;
  // The same, positioned just after the value (used for "missing field").
  Error error_after(std::string_view message) const;

 private:
  const JsonNode& node() const;
  const JsonDocument* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct JsonMember {
  JsonRef name;   // a string node
  JsonRef value;
  std::string_view key() const { return name.string_value(); }
};

class JsonElementIterator {
 public:
  JsonElementIterator(JsonRef at, std::uint32_t left) : at_(at), left_(left) {}
  JsonRef operator*() const { return at_; }
  JsonElementIterator& operator++() {
    if (--left_ != 0) at_ = at_.following();
    return *this;
  }
  bool operator==(const JsonElementIterator& o) const { return left_ == o.left_; }

 private:
  JsonRef at_;
  std::uint32_t left_;
};

class JsonElements {
 public:
  JsonElements(JsonRef first, std::uint32_t count) : first_(first), count_(count) {}
  JsonElementIterator begin() const { return {first_, count_}; }
  JsonElementIterator end() const { return {first_, 0}; }

 private:
  JsonRef first_;
  std::uint32_t count_;
};

class JsonMemberIterator {
 public:
  JsonMemberIterator(JsonRef name, std::uint32_t left) : name_(name), left_(left) {}
  JsonMember operator*() const { return JsonMember{name_, JsonRef(&name_.document(), name_.index() + 1)}; }
  JsonMemberIterator& operator++() {
    if (--left_ != 0) name_ = JsonRef(&name_.document(), name_.index() + 1).following();
    return *this;
  }
  bool operator==(const JsonMemberIterator& o) const { return left_ == o.left_; }

 private:
  JsonRef name_;
  std::uint32_t left_;
};

class JsonMembers {
 public:
  JsonMembers(JsonRef first_name, std::uint32_t count) : first_(first_name), count_(count) {}
  JsonMemberIterator begin() const { return {first_, count_}; }
  JsonMemberIterator end() const { return {first_, 0}; }

 private:
  JsonRef first_;
  std::uint32_t count_;
};

// A parsed text. It owns the text (a copy, or the string handed to
// parse_owned) and the decoded strings.
class JsonDocument {
 public:
  // Parses one JSON value followed by nothing but white space. Refuses a text
  // longer than kJsonMaxInput ("executor_input_too_large", before reading),
  // malformed JSON, invalid UTF-8 in strings, nesting deeper than
  // `max_depth` levels of arrays and objects (the outermost value counting as
  // level 1) and trailing text (code kJsonInvalid, reason in detail).
  static Result<JsonDocument> parse(std::string_view text, JsonSource source = JsonSource::kRequest,
                                    std::size_t max_depth = kJsonMaxDepth);
  // The same with the caller's own length cap (at most kJsonMaxOffsetInput),
  // taking over `text` instead of copying it.
  static Result<JsonDocument> parse_owned(std::string&& text, std::size_t max_input, std::size_t max_depth,
                                          JsonSource source = JsonSource::kDocument);

  JsonRef root() const { return JsonRef(this, 0); }
  JsonSource source() const { return source_; }
  const JsonNode& node(std::uint32_t i) const { return nodes_[i]; }
  std::string_view string_at(const JsonNode& n) const;
  // "at line L column C" of a byte offset (line from 1, column counts bytes).
  // The first call finds where every line begins; later ones look it up.
  std::string position(std::uint32_t offset) const;
  std::string_view text() const { return text_; }
  // Byte offset where node `i` begins.
  std::uint32_t begin_of(std::uint32_t i) const {
    return wide_begins_.empty() ? (nodes_[i].head & JsonNode::kOffsetMask) : wide_begins_[i];
  }

  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;

 private:
  JsonDocument() = default;
  friend class JsonParser;
  std::string text_;
  std::string arena_;
  std::vector<JsonNode> nodes_;
  std::vector<std::uint32_t> wide_begins_;  // texts of 2^27 bytes and more only
  JsonSource source_ = JsonSource::kRequest;
  // The offsets just after each line break, found once by position(): a
  // reader that drops one refusal per element would otherwise scan from the
  // start of the text for each.
  struct LineStarts {
    std::once_flag found;
    std::vector<std::uint32_t> offsets;
  };
  std::unique_ptr<LineStarts> lines_ = std::make_unique<LineStarts>();
};

inline const JsonNode& JsonRef::node() const { return doc_->node(index_); }
inline std::uint32_t JsonRef::begin_offset() const { return doc_->begin_of(index_); }

// ---- failure texts -------------------------------------------------------

// What was found, as failures name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(JsonRef value);
// "invalid type: <found>, expected <expected>" at the value.
Error invalid_type(JsonRef value, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value.
Error invalid_value(JsonRef value, std::string_view expected);
// "invalid length <n>, expected <expected>" at the value.
Error invalid_length(JsonRef value, std::size_t n, std::string_view expected);
// "unknown field `name`, expected ..." listing `expected` in order.
Error unknown_field(JsonRef name, std::span<const std::string_view> expected);
// The same for a name given apart from a value (positioned at `at`).
Error unknown_field_named(JsonRef at, std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `word`, expected ..." listing `expected` in order.
Error unknown_variant(JsonRef at, std::string_view word, std::span<const std::string_view> expected);
Error duplicate_field(JsonRef name, std::string_view field);
Error missing_field(JsonRef record, std::string_view field);
// The text of a raw member name: invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// ---- value readers -------------------------------------------------------
// Each takes one value and gives the typed value or a decode failure by the
// value-type rules: integers only from integer kinds and in range, f64 from
// any number, text only from strings, null only where the type is nullable.

Result<std::int64_t> read_i64(JsonRef v);
Result<std::int32_t> read_i32(JsonRef v);
Result<std::uint64_t> read_u64(JsonRef v);
Result<std::uint16_t> read_u16(JsonRef v);
Result<double> read_f64(JsonRef v);
Result<bool> read_bool(JsonRef v);
Result<std::string> read_text(JsonRef v);
// Nullable forms: null gives none.
Result<std::optional<std::int64_t>> read_nullable_i64(JsonRef v);
Result<std::optional<std::int32_t>> read_nullable_i32(JsonRef v);
Result<std::optional<std::uint64_t>> read_nullable_u64(JsonRef v);
Result<std::optional<double>> read_nullable_f64(JsonRef v);
Result<std::optional<std::string>> read_nullable_text(JsonRef v);

// The most elements read_list makes room for before reading them.
inline constexpr std::size_t kReadListReserve = 1024;

// A JSON array whose elements are each read by `read`; anything else fails
// expecting "a sequence". The first failing element fails the list.
template <class F>
auto read_list(JsonRef v, F&& read) -> Result<std::vector<typename std::invoke_result_t<F, JsonRef>::value_type>> {
  using T = typename std::invoke_result_t<F, JsonRef>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  // The count comes from outside: room for more grows only as elements are read.
  out.reserve(std::min<std::size_t>(v.size(), kReadListReserve));
  for (JsonRef e : v.elements()) {
    auto r = read(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON object of free member names whose values are each read by `read`;
// anything else fails expecting "a map". Entries are ordered by name bytes; a
// repeated name keeps its later value.
template <class F>
auto read_map(JsonRef v, F&& read)
    -> Result<std::map<std::string, typename std::invoke_result_t<F, JsonRef>::value_type>> {
  using T = typename std::invoke_result_t<F, JsonRef>::value_type;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto m : v.members()) {
    auto r = read(m.value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(std::string(m.key()), std::move(*r));
  }
  return out;
}

// ---- element-by-element reading of an array form --------------------------

// Walks the elements of an array (none for other values).
class ElementCursor {
 public:
  explicit ElementCursor(JsonRef array)
      : at_(array.is_array() && array.size() > 0 ? JsonRef(&array.document(), array.index() + 1) : array),
        left_(array.is_array() ? array.size() : 0) {}
  // The next element, or none when the array has ended.
  std::optional<JsonRef> next() {
    if (left_ == 0) return std::nullopt;
    JsonRef out = at_;
    if (--left_ != 0) at_ = at_.following();
    ++taken_;
    return out;
  }
  std::size_t taken() const { return taken_; }

 private:
  JsonRef at_;
  std::uint32_t left_;
  std::size_t taken_ = 0;
};

// The next element read by `read`: none when the array has ended, else the
// value or the element's failure.
template <class F>
auto read_element(ElementCursor& cursor, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, JsonRef>::value_type>> {
  using T = typename std::invoke_result_t<F, JsonRef>::value_type;
  auto e = cursor.next();
  if (!e) return std::optional<T>();
  auto r = read(*e);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}
Result<std::optional<std::string>> read_text_element(ElementCursor& cursor);
Result<std::optional<std::uint64_t>> read_u64_element(ElementCursor& cursor);
// The next element as i64.
Result<std::optional<std::int64_t>> next_integer_element(ElementCursor& cursor);
// The next element as a nullable u64 (outer none: the array has ended).
Result<std::optional<std::optional<std::uint64_t>>> next_optional_unsigned_element(ElementCursor& cursor);
// The next element as a nullable f64, the shared reading of nullable numbers.
Result<std::optional<std::optional<double>>> read_nullable_f64_element(ElementCursor& cursor);

// Enumeration value: a word of `words`, a variant position, or a one-member
// object named after a word with a null or empty-object value. Gives the
// variant's position.
Result<std::size_t> read_enum(JsonRef v, std::span<const std::string_view> words);

// ---- records -------------------------------------------------------------

enum class Presence : std::uint8_t {
  kRequired,   // must be given; in the array form its element must be present
  kNullable,   // may be left out of an object (absent); its element must be present
  kDefaulted,  // may be left out of an object and off the end of an array
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::kRequired;
};

struct FieldAlias {
  std::string_view name;
  std::uint8_t field;
};

// The member table of one record, in declared order (at most 64 members).
struct RecordShape {
  std::string_view expecting;          // "struct SourceRow"
  std::span<const FieldSpec> fields;
  bool strict = false;                 // refuse members outside the table
  bool object_only = false;            // no positional-array form
  std::span<const FieldAlias> aliases = {};
  std::span<const std::string_view> names = {};  // field names for "unknown field" lists

  // Member number by exact name (aliases included), or -1 for any other name.
  int match(std::string_view name) const;
  // Member number, or the unknown-field failure listing the member names.
  Result<int> match_strict(JsonRef at, std::string_view name) const;
};

// Bytes of a member name as unsigned bytes, for the *_bytes name matches.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace detail {
using FieldThunk = Status (*)(void* ctx, std::size_t field, JsonRef value);
Status decode_record(JsonRef v, const RecordShape& shape, FieldThunk thunk, void* ctx, std::size_t skip = 0);
Status decode_members(JsonRef record, std::span<const JsonMember> members, const RecordShape& shape, FieldThunk thunk,
                      void* ctx);
}  // namespace detail

// Decodes one record from `v` by the shape's rules: object members by name in
// any order, or array elements by position; calls `on_field(number, value)` for
// every member given. Refuses other JSON values, duplicate members, missing
// required members, unknown members of a strict record, short and long arrays.
// In the array form the first `skip_elements` elements are passed over (a
// request array whose first element names the operation); lengths in
// failures then count only the elements after them.
template <class F>
Status decode_record(JsonRef v, const RecordShape& shape, F&& on_field, std::size_t skip_elements = 0) {
  return detail::decode_record(
      v, shape,
      [](void* ctx, std::size_t field, JsonRef value) -> Status {
        return (*static_cast<std::remove_reference_t<F>*>(ctx))(field, value);
      },
      &on_field, skip_elements);
}

// Decodes a record from members set aside from the object `record` (the
// object-form rules over just those members; "missing field" points at the
// end of `record`). For records whose members share an object with others.
template <class F>
Status decode_members(JsonRef record, std::span<const JsonMember> members, const RecordShape& shape, F&& on_field) {
  return detail::decode_members(
      record, members, shape,
      [](void* ctx, std::size_t field, JsonRef value) -> Status {
        return (*static_cast<std::remove_reference_t<F>*>(ctx))(field, value);
      },
      &on_field);
}

// Assigns `r`'s value to `out` or passes its failure on; for record readers.
template <class T, class U>
Status assign(U& out, Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace cme
