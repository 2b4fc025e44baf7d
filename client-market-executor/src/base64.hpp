// Strict base64 codecs for keys, signatures and artifacts.
//
// Decoding is canonical: the standard alphabet (A-Z a-z 0-9 + /) requires
// exact "=" padding; the URL-safe alphabet (- _) allows no padding. White
// space, characters outside the alphabet, wrong padding and non-zero trailing
// bits in the last character are all refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cme {

// Standard alphabet with padding; none when the text is not canonical.
std::optional<std::vector<std::uint8_t>> decode_base64_standard(std::string_view text);
// URL-safe alphabet without padding; none when the text is not canonical.
std::optional<std::vector<std::uint8_t>> decode_base64url_nopad(std::string_view text);
std::string encode_base64_standard(std::span<const std::uint8_t> bytes);
std::string encode_base64url_nopad(std::span<const std::uint8_t> bytes);

}  // namespace cme
