// JSON texts nested around a given depth, for the checks that outside text
// nesting deeper than the service's cap is refused before anything writes,
// compares or walks the value (those recurse once per level).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json_document.hpp"

namespace orv::test {

// `depth` arrays around `inner`: "[[inner]]" for depth 2.
inline std::string nested_arrays(std::size_t depth, std::string_view inner = {}) {
  std::string text(depth, '[');
  text += inner;
  text.append(depth, ']');
  return text;
}

// An object whose member `key` holds `depth - 1` nested arrays: `depth` levels in all.
inline std::string object_nesting(std::size_t depth, std::string_view key) {
  return "{\"" + std::string(key) + "\":" + nested_arrays(depth - 1) + "}";
}

// The depths each refusal table runs: the cap itself (accepted as before), one
// more, and a depth that overflowed the stack before the cap.
struct NestingDepth {
  std::size_t depth;
  bool refused;
};
inline constexpr NestingDepth kNestingDepths[] = {
    {kJsonDocumentMaxDepth, false}, {kJsonDocumentMaxDepth + 1, true}, {100000, true}};

}  // namespace orv::test
