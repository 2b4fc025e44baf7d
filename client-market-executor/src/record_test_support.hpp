// Test helpers for record readers and writers: decode a text and show the
// record through its writer, or the failure's reason without its position.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme::testing {

// The failure text without its " at line L column C" suffix.
inline std::string reason(const Error& e) {
  auto at = e.detail.rfind(" at line ");
  return at == std::string::npos ? e.detail : e.detail.substr(0, at);
}

// `write(read(text))` as compact JSON, or "ERR <reason>" when reading fails.
template <class Read, class Write>
std::string decode(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text);
  if (!d) return "PARSE " + d.error().detail;
  auto r = read(d->root());
  if (!r) return "ERR " + reason(r.error());
  return write_json(write(*r));
}

// Reads `text`, writes it, reads the written text again and tells whether the
// second record equals the first (the writer loses nothing the reader keeps).
template <class Read, class Write>
bool round_trips(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text);
  if (!d) return false;
  auto first = read(d->root());
  if (!first) return false;
  auto again = JsonDocument::parse(write_json(write(*first)));
  if (!again) return false;
  auto second = read(again->root());
  return second && *second == *first;
}

}  // namespace cme::testing
