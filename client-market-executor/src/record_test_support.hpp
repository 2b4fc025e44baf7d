// Test helpers for record readers and writers: decode a text and show the
// record through its writer, or the failure's reason without its position.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// `write(read(text))` as compact JSON, or "ERR " and the whole failure text,
// its " at line L column C" included.
template <class Read, class Write>
std::string decode_at(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text);
  if (!d) return "PARSE " + d.error().detail;
  auto r = read(d->root());
  if (!r) return "ERR " + r.error().detail;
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

// The written text of what `text` reads as is read back to the same text.
template <class Read, class Write>
bool writes_stably(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text);
  if (!d) return false;
  auto first = read(d->root());
  if (!first) return false;
  const std::string once = write_json(write(*first));
  auto again = JsonDocument::parse(once);
  if (!again) return false;
  auto second = read(again->root());
  return second && write_json(write(*second)) == once;
}

// A request reader as the request entry calls it: an array's first element
// (the operation name) is passed over.
template <class Read>
auto as_request(Read read) {
  return [read](JsonRef v) { return read(v, v.is_array() ? 1 : 0); };
}

// A request's writer, whichever request it is (found by argument lookup).
inline constexpr auto kWriteRequest = [](const auto& request) { return write_request(request); };

struct Case {
  std::string text;
  std::string expected;  // the written record, or "ERR <reason>"
};

// Every case decodes to its expected text; every case that decodes also
// writes stably.
template <class Read, class Write>
void check(const std::vector<Case>& cases, Read read, Write write) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, read, write), c.expected) << c.text;
    if (!c.expected.starts_with("ERR ")) {
      EXPECT_TRUE(writes_stably(c.text, read, write)) << c.text;
    }
  }
}

// Every case decodes to its expected text, shown through `show` (a view of
// some members, not the record's writer).
template <class Read, class Show>
void check_shown(const std::vector<Case>& cases, Read read, Show show) {
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, read, show), c.expected) << c.text;
}

}  // namespace cme::testing
