/*
 * Builds JSON values in memory, copies parsed documents into them and writes numbers and strings
 * as JSON text. A null value turns into an object or array on its first insertion. to_json_value
 * drops earlier duplicates of a name, so repeats_member has to look at the parsed form. write_json
 * hands write_json_number to the shared writer, and that function gets its digits from
 * shortest_digits.
 */
#include "json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "utf8_sequence.hpp"

namespace cme {

JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// A missing key is inserted as null, even if the caller only reads. On a value that is neither
// null nor an object, std::get throws std::bad_variant_access.
JsonValue& JsonValue::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), JsonValue()).first;
  return it->second;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
JsonValue& JsonValue::set(std::string_view key, JsonValue v) {
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) return o.emplace(std::string(key), std::move(v)).first->second;
  it->second = std::move(v);
  return it->second;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Throws for a value that is neither null nor an array. Growth may move the elements, so
// references to earlier ones do not survive it.
void JsonValue::push_back(JsonValue v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

JsonValue to_json_value(JsonRef v) {
  switch (v.type()) {
    case JsonType::kNull: return JsonValue();
    case JsonType::kBool: return JsonValue(v.bool_value());
    case JsonType::kUInt: return JsonValue(v.uint_value());
    case JsonType::kInt: return JsonValue(v.int_value());
    case JsonType::kFloat: return JsonValue(v.float_value());
    case JsonType::kString: return JsonValue(v.string_value());
    case JsonType::kArray: {
      JsonValue::Array a;
      a.reserve(v.size());
      for (JsonRef e : v.elements()) a.push_back(to_json_value(e));
      return JsonValue(std::move(a));
    }
    case JsonType::kObject: {
      JsonValue::Object o;
      // The later value replaces the earlier: {"a":1,"a":2} becomes {"a":2}.
      for (auto m : v.members()) o.insert_or_assign(std::string(m.key()), to_json_value(m.value));
      return JsonValue(std::move(o));
    }
  }
  return JsonValue();
}

// Looks at this object's own names only, not at nested objects. Sorting puts equal names side by
// side for adjacent_find.
bool repeats_member(JsonRef v) {
  if (!v.is_object()) return false;
  std::vector<std::string_view> names;
  names.reserve(v.size());
  for (auto m : v.members()) names.push_back(m.key());
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// The sign is dropped, so callers write it themselves. 1234.5 prints as 1.2345e+03, giving digits
// 12345 and point 4, that is 0.12345 x 10^4.
DecimalDigits shortest_digits(double d) {
  // to_chars in scientific form gives the shortest round-trip digits:
  // "d.ddde[+-]XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  DecimalDigits out{};
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  out.point = exp10 + 1;
  return out;
}

std::string write_json_number(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return out;
  }
  append_decimal(out, shortest_digits(d), {16, -5, true, false});
  return out;
}

// Bytes that need no escape are copied in stretches, with run marking the first byte not yet
// copied. s must not point into out, which may reallocate.
void append_json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text from outside (a path, a file name) may not be UTF-8: such a text
      // is written as its lossy reading (U+FFFD for each bad run), so it stays JSON.
      const std::size_t len = utf8_sequence_length(reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i);
      if (len > 0) {
        // Stops on the sequence's last byte; the loop's increment then moves past it.
        i += len - 1;
        continue;
      }
      // Removes the opening quote and everything written so far, then starts over with the
      // repaired text.
      out.resize(start);
      append_json_string(out, utf8_lossy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
      return;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b this copies a, moves run to 2 and adds the escaped quote; the b follows with the
    // final append.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string write_json(const JsonValue& v) {
  std::string out;
  append_json(out, v, {write_json_number});
  return out;
}

}  // namespace cme
