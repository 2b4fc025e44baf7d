#include "support/comma_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "support/child_process.hpp"

namespace orv::test {
namespace {

// Whether setlocale takes kCommaLocale, with a comma as its decimal point.
// Tried with setlocale itself and put back (newlocale loses memory when it
// reads a locale through LOCPATH).
bool comma_locale_usable() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  const bool taken = std::setlocale(LC_ALL, kCommaLocale) != nullptr;
  const bool comma = taken && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  std::setlocale(LC_ALL, saved.c_str());
  return comma;
}

}  // namespace

std::string provide_comma_locale(const std::filesystem::path& dir) {
  if (comma_locale_usable()) return {};
  if (!program_available("localedef")) return "localedef is not installed";
  const std::filesystem::path target = dir / kCommaLocale;
  // -c writes the locale although its sources give warnings.
  const std::string command = "localedef -c -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  ::setenv("LOCPATH", dir.c_str(), 1);
  if (comma_locale_usable()) return {};
  return "localedef could not build " + std::string(kCommaLocale) + " (are the locales sources installed?)";
}

}  // namespace orv::test
