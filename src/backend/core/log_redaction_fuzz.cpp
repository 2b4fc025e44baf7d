// Fuzz target: for any text, the one-pass redaction gives the bytes of the
// first implementation (tests/support/log_redaction_reference.hpp), with and
// without a run token, through each entry point.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "backend/core/log_redaction.hpp"
#include "support/log_redaction_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ref = orv::diagnostics::reference;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reference recurses once per nesting level of a document; past a few
  // hundred levels only its stack would be under test, so only ours runs.
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  for (std::string_view token : {std::string_view{}, std::string_view{"run-tok"}}) {
    const auto ours = orv::redact_diagnostic_text(text, token);
    const auto json = orv::redact_json_text(text, token);
    if (deepest > 200) continue;
    if (ours != ref::redact_diagnostic_text(text, token)) __builtin_trap();
    if (json != ref::redact_json_text(text, token)) __builtin_trap();
  }
  const std::string_view line = text.substr(0, text.find('\n'));
  if (orv::redact_log_line(line) != ref::redact_log_line(line)) __builtin_trap();
  return 0;
}
