// Reads a few members of a JSON document without building it: one pass over
// the bytes (the strict parser's event interface) that checks the whole text
// is one JSON value and notes, for each asked path of object member names
// ("/local/profile_id"), what is there. A repeated member counts as its last
// occurrence, as a parsed value would have it. Used where records can be
// hundreds of MiB but only their envelope is looked at.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
struct JsonTopLevelEdit;
}

namespace orv::cloud_sync {

// What a probed path holds.
struct JsonProbeValue {
  enum class Kind { kMissing, kNull, kBool, kString, kUnsigned, kNegative, kFloat, kObject, kArray };
  Kind kind = Kind::kMissing;
  std::string text;     // kString
  uint64_t number = 0;  // kUnsigned
  bool flag = false;    // kBool

  bool is_string() const { return kind == Kind::kString; }
  bool is_unsigned() const { return kind == Kind::kUnsigned; }
  bool is_object() const { return kind == Kind::kObject; }
  // A JSON integer of either sign (kUnsigned or kNegative).
  bool is_integer() const { return kind == Kind::kUnsigned || kind == Kind::kNegative; }
  bool is_text(std::string_view value) const { return kind == Kind::kString && text == value; }
};

// Probes `bytes` for `paths` (each "/name/name..."; at most 4 names). Returns
// false when the bytes are not exactly one JSON value (white space may
// follow) or nest arrays and objects deeper than `max_depth`; else true with
// `out[i]` describing `paths[i]`.
bool probe_json_members(std::string_view bytes, std::span<const std::string_view> paths,
                        std::vector<JsonProbeValue>& out, std::size_t max_depth = SIZE_MAX);

// probe_json_members and compact_json_text(bytes, text, edit, max_depth) in
// one pass over the bytes. Returns false, `text` unchanged and `out`
// undefined, when either would fail; the caller then runs them one by one.
bool probe_json_members_compacting(std::string_view bytes, std::span<const std::string_view> paths,
                                   std::vector<JsonProbeValue>& out, std::string& text,
                                   const JsonTopLevelEdit& edit, std::size_t max_depth = SIZE_MAX);

}  // namespace orv::cloud_sync
