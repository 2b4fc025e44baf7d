// UTF-8 validity of byte strings read from files, sockets and the environment.
#pragma once

#include <string_view>

namespace orv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace orv
