// The answer decoder against the generic path: the input is read once as an
// answer text as it is, and once as the seed of a generated answer (repeated
// keys, null and absent fields, odd numbers, bad text, deep nesting). Any
// difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/history/history_capabilities_decode.hpp"
#include "support/capabilities_answer_generator.hpp"

namespace {

void check_same(std::string text) {
  auto reference = orv::history::decode_source_capabilities_generic(text);
  auto decoded = orv::history::decode_source_capabilities(text);
  if (decoded.has_value() != reference.has_value()) std::abort();
  if (!decoded) {
    if (decoded.error() != reference.error()) std::abort();
    return;
  }
  if (!orv::history::same_answer(*decoded, *reference)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_same(std::string(bytes));
  orv::test::CapabilitiesAnswerGenerator generator(bytes);
  check_same(generator.answer());
  return 0;
}
