// Which window may call which shell command: the application's own permission
// manifest, the two capabilities built into the application context (the main
// window and the standalone workspace windows, local pages), the two that the
// start-up adds for the pages of the loopback service, and the admission of a
// page call that the window shell asks for before the command runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_acl.hpp"
#include "platform/window_shell.hpp"

namespace orv {

// The manifest "__app-acl__": nine permissions, each allowing its commands.
acl::PermissionManifest app_acl_manifest();

// The built-in capabilities, `main` first, then `workspace-*`; local pages only.
std::vector<acl::Capability> builtin_capabilities();

// The loopback origin of the native service: "http://127.0.0.1:{port}".
std::string local_origin(std::uint16_t port);

// The two capabilities of the start-up, for pages at "{local origin}/*":
// "orvanta-runtime-{port}" (`main`) and "orvanta-workspace-runtime-{port}"
// (`workspace-*`).
std::vector<acl::Capability> runtime_capabilities(std::uint16_t port);

// Adds runtime_capabilities(port) to the authority, main first; the first
// refusal is returned with its text.
Result<void> grant_window_permissions(acl::PermissionAuthority& authority, std::uint16_t port);

// The shell commands that no permission names.
bool is_unlisted_window_command(std::string_view command);

// Admission of one call. The unlisted commands are admitted for `main` and
// `workspace-*` windows whose page is on the local origin of `port`; every
// other command goes through the authority's table. Refusal text:
// "Command {command} not allowed by ACL".
Result<void> admit_window_command(const acl::PermissionAuthority& authority, std::uint16_t port,
                                  const shell::CommandCaller& caller, std::string_view command);

}  // namespace orv
