// Trimming of Unicode white space (UTF-8) at both ends of a text.
#pragma once

#include <string_view>

namespace cme {

// The text without leading and trailing Unicode White_Space code points.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace cme
