// JSON values built by the engine's writers, and the writer of generic answers.
//
// A `JsonValue` object keeps its members ordered by the bytes of their names,
// so an answer lists every object's members in byte order whatever order the
// writer inserted them in. Numbers keep their kind: non-negative integers are
// u64, negative integers i64, everything else a double.
//
// `write_json` renders compact JSON for engine answers: integers in decimal,
// doubles in the shortest round-trip digits with a ".0" on whole numbers
// (1.0, 1e16, 1.5e-7, -0.0), non-finite doubles as null. The canonical form
// used for content identities is in canonical_json.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json_reader.hpp"

namespace cme {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;
  // Out of line: keeps the variant's destructor out of every builder.
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  JsonValue(T n) : v_(integer(n)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::kNull; }
  bool is_object() const { return type() == JsonType::kObject; }
  bool is_array() const { return type() == JsonType::kArray; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member access for building; a null value becomes an empty object.
  JsonValue& operator[](std::string_view key);
  // Sets member `key` of an object (a null value becomes an empty object).
  JsonValue& set(std::string_view key, JsonValue v);
  // Appends to an array; a null value becomes an empty array.
  void push_back(JsonValue v);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  // Alternative order matches JsonType.
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  template <class T>
  static Storage integer(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return Storage(std::in_place_index<3>, static_cast<std::int64_t>(n));
    }
    return Storage(std::in_place_index<2>, static_cast<std::uint64_t>(n));
  }
  Storage v_{nullptr};
};

// The value of a parsed document (a repeated member name keeps its later value).
JsonValue to_json_value(JsonRef v);
// True when the object `v` names one member twice; false for any other value.
// Readers whose records refuse repeats check the parsed value with it.
bool repeats_member(JsonRef v);

// Compact JSON text of `v` for engine answers (see the header comment).
std::string write_json(const JsonValue& v);
// One double as `write_json` writes it ("null" when not finite).
std::string write_json_number(double d);
// Appends `s` as a JSON string: `"` and `\` escaped, U+0008/9/A/C/D as \b \t
// \n \f \r, other control characters as \u00xx, everything else raw UTF-8;
// a text that is not UTF-8 is written as utf8_lossy reads it (json_reader.hpp).
void append_json_string(std::string& out, std::string_view s);

// Shortest round-trip decimal digits of a finite non-zero |d| and the position
// of the decimal point: |d| = 0.DIGITS x 10^point.
struct DecimalDigits {
  char digits[24];
  int count;
  int point;
};
DecimalDigits shortest_digits(double d);

}  // namespace cme
