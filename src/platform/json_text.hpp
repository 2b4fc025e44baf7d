// Reading JSON texts whose top-level object must not name a member twice.
//
// The generic parser keeps the last of two equal members; settings files refuse
// them instead, so that a file never means something other than it shows.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv {

// Takes a JSON text (white space around the value allowed, nothing else after
// it). Returns the value, or an error text: the parser's message with line and
// column, or "duplicate field `<name>`" for a member given twice in the
// top-level object, or for nesting deeper than kJsonDocumentMaxDepth the text
// of json_nesting_error (json_document.hpp). With `counted` given, only those member names count (a
// record that skips the others does not refuse their repeats).
struct JsonParse {
  bool ok = false;
  std::string error;
};
JsonParse parse_json_unique_members(std::string_view text, nlohmann::json& out,
                                    std::span<const std::string_view> counted = {});

// The generic reading of a JSON text into `out` (a repeated member keeps its
// later value); on failure `error` holds the parser's message, or the
// json_nesting_error text for nesting deeper than kJsonDocumentMaxDepth.
JsonParse parse_json_text(std::string_view text, nlohmann::json& out);

// What a watched reading reports, in text order: an object or array begun or
// ended, a member name, a value that is neither object nor array.
enum class JsonWatchEvent { kObjectStart, kObjectEnd, kArrayStart, kArrayEnd, kKey, kValue };
// `depth`: the levels open at the event (the outermost value's members are at
// 1); `key`: the member name for kKey, else empty.
using JsonWatch = std::function<void(JsonWatchEvent event, std::size_t depth, std::string_view key)>;

// The generic reading of `text` into `out` (nothing but white space after the
// value), telling `watch` of each event on the way. Throws what
// nlohmann::json::parse throws. Unlike the generic parser's own callbacks it
// never drops a value, so its work stays linear in the text (the callback
// parser looks through an object's members each time one of them closes).
void parse_json_watched(std::string_view text, nlohmann::json& out, const JsonWatch& watch);

}  // namespace orv
