// Fuzz target: every byte string decodes to well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/text_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  for (const auto& decoded : {orv::text::decode_gbk(bytes), orv::text::decode_utf8_lossy(bytes),
                              orv::text::decode_utf16_lossy(bytes, size % 2 == 0)}) {
    if (orv::text::first_invalid_utf8(decoded.utf8)) std::abort();
  }
  return 0;
}
