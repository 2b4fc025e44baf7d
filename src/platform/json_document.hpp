// Whole JSON documents read and written as generic values, for stores whose
// content the service does not interpret.
//
// Reading keeps number kinds (unsigned, signed, floating), keeps the last of a
// repeated member, refuses a leading byte-order mark, anything after the value
// and any nesting deeper than the given limit, and reports failures as "<message> at line L column C".
// Writing is compact, with object members in ascending byte order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv {

inline constexpr std::size_t kJsonDocumentMaxDepth = 1000;

// Parses `text` into `out`. Returns the empty string on success, else the
// failure text. Nesting deeper than `max_depth` arrays/objects is refused.
std::string parse_json_document(std::string_view text, nlohmann::json& out,
                                std::size_t max_depth = kJsonDocumentMaxDepth);

// The failure text parse_json_document gives for `text` nesting arrays/objects
// deeper than `max_depth` ("recursion limit exceeded at line L column C"), or
// the empty string. Only counts brackets outside strings; does not check syntax.
std::string json_nesting_error(std::string_view text, std::size_t max_depth = kJsonDocumentMaxDepth);

// nlohmann::json::parse(text, nullptr, false), with the same acceptance, except
// that nesting deeper than `max_depth`, a NUL byte anywhere (which that parser
// takes for the end of the text) and a leading byte-order mark (which it
// skips) also give the discarded value. For text
// from outside the process whose value is later written, compared or walked:
// those recurse once per level, and a deep enough value overflows the stack.
nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth = kJsonDocumentMaxDepth);

// The generic parser takes a NUL byte outside a string for the end of its
// input and ignores the rest; a NUL inside a string it refuses. So for a text
// it accepted this gives the refusal of any NUL in it ("syntax error while
// parsing value - unexpected NUL byte after the value; expected end of input
// at line L column C"), or the empty string. Every reader above applies it.
std::string json_trailing_nul_error(std::string_view text);

// The generic parser skips a leading UTF-8 byte-order mark, which is not part
// of a JSON text. This gives its refusal ("syntax error while parsing value -
// unexpected byte-order mark; expected JSON value at line 1 column 1"), or the
// empty string. Every reader above applies it.
std::string json_byte_order_mark_error(std::string_view text);

// Whether `text` is exactly one JSON value, as the readers above take it (no
// byte-order mark, no NUL), without building it: for stored bytes sent on as they are.
bool json_text_accepted(std::string_view text);

// Whether a JSON text placed inside `enclosing` levels of arrays and objects
// keeps the whole within `max_depth` levels: for a store, the check at the
// write that its reader's depth cap will take the record where it sits.
bool json_fits_depth(std::string_view text, std::size_t enclosing, std::size_t max_depth = kJsonDocumentMaxDepth);

// 1-based line and column of byte `offset` of `text` (column counted in bytes).
std::string json_position_suffix(std::string_view text, std::size_t offset);

// Appends the compact text of `value` to `out`. Returns the empty string, or the
// writer's message (strings that are not UTF-8).
std::string dump_json_document(const nlohmann::json& value, std::string& out);

}  // namespace orv
