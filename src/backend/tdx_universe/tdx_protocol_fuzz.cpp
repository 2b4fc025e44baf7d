// Fuzz target: reply headers, bodies, pages and records from arbitrary bytes
// give values or errors, never a crash.
#include <cstdint>
#include <span>
#include <vector>

#include "backend/tdx_universe/tdx_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv::tdx;
  std::span<const std::uint8_t> bytes(data, size);
  if (size >= kTdxReplyHeaderSize) {
    auto header = decode_tdx_reply_header(bytes.first<kTdxReplyHeaderSize>());
    if (header) {
      std::vector<std::uint8_t> stored(bytes.begin() + kTdxReplyHeaderSize, bytes.end());
      if (stored.size() > header->stored_length) stored.resize(header->stored_length);
      (void)tdx_reply_body(*header, std::move(stored));
    }
  }
  if (auto page = parse_security_page(bytes))
    for (const auto& record : *page)
      for (const char* market : {"SH", "SZ", "BJ", "XX"}) (void)decode_security_record(record, market);
  return 0;
}
