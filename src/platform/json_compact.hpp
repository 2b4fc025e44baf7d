// The compact text of a JSON document written straight from its bytes, without
// building a value: the same bytes dump_json_document gives for the parsed
// document (object members in ascending byte order, the last of a repeated
// member, numbers and strings as the generic writer renders them). Used where
// a store saves what the page sent, up to hundreds of MiB, in its stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json_document.hpp"

namespace orv {

// Changes to the top-level object while it is written. `keep`: when not empty,
// only these members stay; `drop`: members left out; `add`: members appended
// as (name, value text already in the writer's compact form, copied as it is),
// placed in order with the rest.
struct JsonTopLevelEdit {
  std::span<const std::string_view> keep;
  std::span<const std::string_view> drop;
  std::span<const std::pair<std::string_view, std::string_view>> add;
};

// The parser's events over `text` as read (before any edit), for a caller that
// looks at the document in the same pass as the writer. Each comes after the
// writer has used it, so a string or name may be taken. Returning false stops
// the pass, which then fails.
class JsonEventTap {
 public:
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  virtual bool number_float(double value) = 0;
  virtual bool string(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

 protected:
  ~JsonEventTap() = default;
};

// Appends to `out` the compact text of `text` with `edit` applied. Returns false,
// `out` unchanged, when `text` is not exactly one JSON value, nests deeper than
// `max_depth`, is not an object while an edit is asked, or its member order
// would need more than a few times its size in moves; the caller then takes
// the parsed path (which also gives the failure's message). `tap`, when given,
// sees the events; on false it may have seen only part of them.
bool compact_json_text(std::string_view text, std::string& out, const JsonTopLevelEdit& edit = {},
                       std::size_t max_depth = kJsonDocumentMaxDepth, JsonEventTap* tap = nullptr);

// A lower bound of the size of what compact_json_text writes for `text`
// without an edit, read in one pass that builds nothing, for a size check
// before the text is read: blanks count nothing, each number and each escape
// at least one byte, every other byte one. It holds for a text that repeats no
// member name in an object (the writer keeps only the last; a page's
// JSON.stringify never repeats one). Any text gives a number.
std::size_t compact_json_size_at_least(std::string_view text);

}  // namespace orv
