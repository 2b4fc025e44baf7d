// Which update package fits this build: the platform keys the update manifest
// lists it under, and the version that a package's download address names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::update {

// The manifest keys of this build: "linux-<arch>-app" (preferred) and
// "linux-<arch>", where <arch> is the processor name ("x86_64", "aarch64", ...).
struct PlatformKeys {
  std::string preferred;
  std::string fallback;
};
const PlatformKeys& this_platform_keys();

// Takes a package URL. Returns the first run of ASCII digits and dots in its
// last path segment (query cut off) that splits at the dots into two or more
// non-empty parts, unchanged; nothing when no run qualifies.
std::optional<std::string> version_from_package_url(std::string_view url);

}  // namespace orv::update
