// UTF-8 validity of byte strings read from files, sockets and the environment,
// and Unicode white-space trimming of UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the UTF-8 sequence that starts at `i` (lead byte and its
// continuation bytes all present), with its code point in `cp`; 0 when none does.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, char32_t& cp);

// `text` without the Unicode White_Space characters (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// both ends. Bytes that are not well-formed UTF-8 end the trimming there.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace orv
