#include "platform/ascii_text.hpp"
#include "update_platform/update_platform.hpp"

#include <sys/utsname.h>

namespace orv::update {

namespace {

std::string processor_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  utsname u{};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "unknown";
#endif
}

// Dots split the run into at least two parts and none is empty.
bool run_counts(std::string_view run) {
  if (run.empty() || run.front() == '.' || run.back() == '.') return false;
  if (run.find("..") != std::string_view::npos) return false;
  return run.find('.') != std::string_view::npos;
}

}  // namespace

const PlatformKeys& this_platform_keys() {
  static const PlatformKeys keys = [] {
    const std::string base = "linux-" + processor_name();
    return PlatformKeys{base + "-app", base};
  }();
  return keys;
}

std::optional<std::string> version_from_package_url(std::string_view url) {
  url = url.substr(0, url.find('?'));
  if (const size_t slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  size_t i = 0;
  while (i < url.size()) {
    if (!is_ascii_digit(url[i])) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < url.size() && (is_ascii_digit(url[end]) || url[end] == '.')) ++end;
    const std::string_view run = url.substr(i, end - i);
    if (run_counts(run)) return std::string(run);
    i = end;
  }
  return std::nullopt;
}

}  // namespace orv::update
