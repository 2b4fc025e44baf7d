// Builders of the growth table's inputs: JSON texts of n members, items or
// bytes in the shapes outside input takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::test {

// The side of a square of about n items: lists of lists (n lists of n
// members would grow as n squared) take side(n) of each.
inline std::size_t side(std::size_t n) {
  std::size_t s = 1;
  while ((s + 1) * (s + 1) <= n) ++s;
  return s;
}

// "[" item(0) "," item(1) ... "]" with `n` items.
template <class Item>
std::string json_list(std::size_t n, Item item) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item(i);
  }
  out += ']';
  return out;
}

// A JSON string of about `n` bytes of text with escapes, non-ASCII letters and
// line breaks spread through it (quotes included).
inline std::string long_json_string(std::size_t n) {
  static constexpr std::string_view kPiece = "ab\\\"c \\u00e9\\n\xe4\xb8\xad d/e ";
  std::string out = "\"";
  while (out.size() < n) out += kPiece;
  out += '"';
  return out;
}

// An object of `n` members "k<i>": value(i).
template <class Value>
std::string json_members(std::size_t n, Value value) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + value(i);
  }
  out += '}';
  return out;
}

// A legal mixed value of about `n` items: objects of arrays of objects, a few
// levels deep, with numbers, strings and literals.
inline std::string mixed_json(std::size_t n) {
  return json_members(n, [](std::size_t i) {
    return "{\"a\":[" + std::to_string(i) + ",1.5e3,true,null,\"s" + std::to_string(i) + "\"],\"o\":{\"x\":[{\"y\":" +
           std::to_string(i % 7) + "}]}}";
  });
}

// Symbols "SH600000", "SZ000001", ... one per i.
inline std::string stock_symbol(std::size_t i) {
  const std::size_t code = 600000 + (i % 400000);
  return std::string(i % 2 ? "SZ" : "SH") + std::to_string(code);
}

// A chart tab's state: a symbol, an interval and a study.
inline std::string tab_state(std::size_t i) {
  return "{\"symbol\":\"" + stock_symbol(i) + "\",\"interval\":\"1D\",\"studies\":[{\"id\":\"ma\",\"inputs\":[5,10,20]}]}";
}

// `n` bars as columns {"s":"ok","t":[...],"o":[...],...,"v":[...]}: times
// `step` seconds apart from 1700000000, prices a little above `base`.
inline std::string bar_columns(std::size_t n, int base, std::int64_t step) {
  std::string t = "[", o = "[", h = "[", l = "[", c = "[", v = "[";
  for (std::size_t i = 0; i < n; ++i) {
    const char* sep = i ? "," : "";
    const std::string p = std::to_string(base + static_cast<int>(i % 97)) + "." + std::to_string(i % 100);
    t += sep + std::to_string(1700000000 + step * static_cast<std::int64_t>(i));
    o += sep + p;
    h += sep + p;
    l += sep + p;
    c += sep + p;
    v += sep + std::to_string(100 * (i % 50));
  }
  return "{\"s\":\"ok\",\"t\":" + t + "],\"o\":" + o + "],\"h\":" + h + "],\"l\":" + l + "],\"c\":" + c +
         "],\"v\":" + v + "]}";
}

// An update manifest of `n` platforms whose notes are `n` characters long.
inline std::string update_manifest_text(std::size_t n) {
  return "{\"version\":\"1.2.3\",\"notes\":" + long_json_string(n) + ",\"platforms\":" +
         json_members(n, [](std::size_t i) {
           return "{\"url\":\"https://u.example/" + std::to_string(i) + "\",\"signature\":\"s\",\"size_bytes\":" +
                  std::to_string(i) + "}";
         }) +
         "}";
}

}  // namespace orv::test
