#include "json_writer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace cme {

void append_decimal(std::string& out, const DecimalDigits& dd, const DecimalLayout& layout) {
  const int length = dd.count;
  const int point = dd.point;  // digits x 10^(point - length)
  std::string_view digits(dd.digits, static_cast<std::size_t>(length));
  if (length <= point && point <= layout.plain_limit) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    if (layout.integer_point_zero) out += ".0";
  } else if (0 < point && point <= layout.plain_limit) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (layout.fraction_floor < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int e = point - 1;
    out += 'e';
    if (e < 0) out += '-';
    else if (layout.exponent_plus) out += '+';
    out += std::to_string(e < 0 ? -e : e);
  }
}

void append_json(std::string& out, const JsonValue& v, const JsonStyle& style) {
  switch (v.type()) {
    case JsonType::kNull: out += "null"; break;
    case JsonType::kBool: out += v.as_bool() ? "true" : "false"; break;
    case JsonType::kUInt: out += std::to_string(v.as_u64()); break;
    case JsonType::kInt: out += std::to_string(v.as_i64()); break;
    case JsonType::kFloat: out += style.number(v.as_double()); break;
    case JsonType::kString: append_json_string(out, v.as_string()); break;
    case JsonType::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json(out, e, style);
      }
      out += ']';
      break;
    }
    case JsonType::kObject: {
      struct Entry {
        std::string key;  // escaped name including both quotes
        const JsonValue* value;
      };
      std::vector<Entry> entries;
      entries.reserve(v.as_object().size());
      for (const auto& [name, value] : v.as_object()) {
        Entry e{{}, &value};
        append_json_string(e.key, name);
        entries.push_back(std::move(e));
      }
      // Ordered by the escaped name with its closing quote; equal to name
      // order unless a name holds a character below '#' or a backslash.
      if (style.escaped_name_order)
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
          return std::string_view(a.key).substr(1) < std::string_view(b.key).substr(1);
        });
      out += '{';
      bool first = true;
      for (const Entry& e : entries) {
        if (!first) out += ',';
        first = false;
        out += e.key;
        out += ':';
        append_json(out, *e.value, style);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace cme
