// The window shell's own operations that pages may call, by group (app,
// events, images, menus, paths, resources, tray, web views, windows), and the
// two plug-in groups (logger, updater), as permission manifests: for each
// operation one `allow-` and one `deny-` permission, and a default set per
// group. The manifest "core" has a default set naming the nine group sets.
#pragma once

#include <string>
#include <vector>

#include "platform/command_acl.hpp"

namespace orv {

// One group: its manifest key, every operation, and the operations of its
// default set in set order.
struct ShellOperationGroup {
  std::string key;
  std::vector<std::string> operations;
  std::vector<std::string> default_operations;
};

// The nine "core:<group>" groups, then "log" and "updater".
const std::vector<ShellOperationGroup>& shell_operation_groups();

// The twelve shell manifests: "core" (no permissions, the nine group default
// sets) and one per group of shell_operation_groups().
std::vector<acl::PermissionManifest> shell_core_manifests();

// The operation of "core:app" that answers the window shell's own version.
inline constexpr const char* kShellVersionOperation = "shell_version";

}  // namespace orv
