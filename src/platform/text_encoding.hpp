// Legacy text decoding: the gb18030/GBK decoder of the WHATWG Encoding
// Standard (with byte-order-mark sniffing), the UTF-8 and UTF-16 decoders that
// a byte-order mark switches to, and a UTF-8 validity test.
//
// Decoding never fails: a malformed sequence becomes U+FFFD and is counted.
// The two-byte index and the four-byte ranges are generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::text {

struct DecodedText {
  std::string utf8;           // decoded text
  bool malformed = false;     // at least one U+FFFD came from an error
};

// The WHATWG "decode" of bytes labelled gbk (the same decoder as gb18030):
// a leading UTF-8 BOM (EF BB BF), UTF-16BE BOM (FE FF) or UTF-16LE BOM (FF FE)
// switches the decoder and is dropped.
DecodedText decode_gbk(std::span<const std::uint8_t> bytes);
DecodedText decode_gbk(std::string_view bytes);

// The gb18030 decoder without BOM sniffing.
DecodedText decode_gb18030_no_bom(std::span<const std::uint8_t> bytes);
// WHATWG UTF-8 and UTF-16 decoders (replacement mode) without BOM handling.
DecodedText decode_utf8_lossy(std::span<const std::uint8_t> bytes);
DecodedText decode_utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian);

// `bytes` as UTF-8 text, the one replacement rule for text from outside that
// goes into a log, a file or a reply: each maximal ill-formed subsequence (the
// longest start of a well-formed sequence, else one byte) becomes one U+FFFD,
// as decode_utf8_lossy decodes; well-formed text comes back unchanged.
// nlohmann's writer with error_handler_t::replace follows the same rule.
std::string utf8_lossy(std::string_view bytes);

// Offset of the first byte that is not part of well-formed UTF-8; nothing when
// the whole text is well formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The code point of the two-byte index for `pointer` (0..23939), or 0 when it
// has none; exposed for tests.
char32_t gb18030_index_code_point(std::uint32_t pointer);
// The code point of the four-byte ranges for `pointer`, or nothing.
std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer);

// Appends `cp` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orv::text
