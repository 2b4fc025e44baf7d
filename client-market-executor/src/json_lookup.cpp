/*
 * Looks up object members and converts numbers, both for JsonRef handles into parsed text and for
 * built JsonValue trees. The lookups report absence with an empty optional, a null pointer or a
 * shared null, and the number helpers give nothing rather than a rounded or clamped integer.
 */
#include "json_lookup.hpp"

#include <cmath>
#include <limits>

namespace cme {

std::optional<JsonRef> last_member(JsonRef object, std::string_view name) {
  std::optional<JsonRef> out;
  for (auto m : object.members()) {
    if (m.key() == name) out = m.value;
  }
  return out;
}

JsonRef member_or_null(JsonRef object, std::string_view name) {
  // Has to be static: the returned JsonRef refers to this document and outlives the call. The text
  // is a fixed literal that parses, so the result is dereferenced unchecked.
  static const JsonDocument null_doc = *JsonDocument::parse("null");
  auto v = last_member(object, name);
  return v ? *v : null_doc.root();
}

const JsonValue* value_member(const JsonValue& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.as_object().find(name);
  return it == object.as_object().end() ? nullptr : &it->second;
}

std::optional<std::int64_t> json_i64(JsonRef v) {
  if (v.type() == JsonType::kInt) return v.int_value();
  // 9223372036854775807 still converts, while 9223372036854775808 gives none instead of wrapping
  // negative.
  if (v.type() == JsonType::kUInt && v.uint_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.uint_value());
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const JsonValue& v) {
  if (v.type() == JsonType::kInt) return v.as_i64();
  if (v.type() == JsonType::kUInt && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

std::optional<double> finite_json_number(const JsonValue* v) {
  if (!v) return std::nullopt;
  double d;
  switch (v->type()) {
    case JsonType::kUInt: d = static_cast<double>(v->as_u64()); break;
    case JsonType::kInt: d = static_cast<double>(v->as_i64()); break;
    case JsonType::kFloat: d = v->as_double(); break;
    default: return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace cme
