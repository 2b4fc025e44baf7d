// Whole JSON documents read and written as generic values, for stores whose
// content the service does not interpret.
//
// Reading keeps number kinds (unsigned, signed, floating), keeps the last of a
// repeated member, refuses anything after the value and any nesting deeper than
// the given limit, and reports failures as "<message> at line L column C".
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
// that nesting deeper than `max_depth` also gives the discarded value. For text
// from outside the process whose value is later written, compared or walked:
// those recurse once per level, and a deep enough value overflows the stack.
nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth = kJsonDocumentMaxDepth);

// 1-based line and column of byte `offset` of `text` (column counted in bytes).
std::string json_position_suffix(std::string_view text, std::size_t offset);

// Appends the compact text of `value` to `out`. Returns the empty string, or the
// writer's message (strings that are not UTF-8).
std::string dump_json_document(const nlohmann::json& value, std::string& out);

}  // namespace orv
