// A locale whose decimal separator is a comma (de_DE.UTF-8), for the checks
// that numbers are read and written the same whatever the user's language.
#pragma once

#include <filesystem>
#include <string>

namespace orv::test {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Makes kCommaLocale available to setlocale: the system's own when it is
// installed, else one compiled by localedef into `dir` (which must outlive
// its use) and found through LOCPATH, which is set for the process. Returns
// the empty string, or why the locale cannot be had.
std::string provide_comma_locale(const std::filesystem::path& dir);

}  // namespace orv::test
