#include "canonical_json.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cme {

std::string write_canonical_number(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  std::string out;
  if (d < 0) out += '-';
  DecimalDigits dd = shortest_digits(d);
  int k = dd.count;
  int n = dd.point;
  std::string_view digits(dd.digits, static_cast<std::size_t>(k));
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int e = n - 1;
    out += 'e';
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

void append_canonical_json(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kFloat:
      out += write_canonical_number(v.as_double());
      return;
    case JsonType::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical_json(out, e);
      }
      out += ']';
      return;
    }
    case JsonType::kObject: {
      // Order by the escaped name with its closing quote; equal to name order
      // unless a name holds a character below '#' or a backslash.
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
        append_canonical_json(out, *e.value);
      }
      out += '}';
      return;
    }
    default:
      out += write_json(v);  // scalars other than doubles are written alike
      return;
  }
}

std::string write_canonical_json(const JsonValue& v) {
  std::string out;
  append_canonical_json(out, v);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_lower_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace cme
