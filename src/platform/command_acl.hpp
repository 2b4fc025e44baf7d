// Command permissions of the window shell: manifests of named permissions,
// capabilities that grant them to window label patterns and kinds of page, and
// the command access table they resolve into, which judges every page call.
//
// Identifiers inside a capability: a bare id names a permission of the
// application's manifest; "<manifest>:<id>" names a permission of another
// manifest; "<manifest>:default" names that manifest's default set. Members of
// a default set are ids of their own manifest, or full identifiers when they
// contain a colon. Command keys: bare names for the application's commands,
// "plugin:<group>|<command>" for a manifest "core:<group>" or "<group>".
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/window_shell.hpp"

namespace orv::acl {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier = "default";
  std::string description;
  std::vector<std::string> permissions;  // identifiers, in order
};

struct PermissionManifest {
  std::string key;  // "__app-acl__", "core:window", "log", ...
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // label glob patterns
  std::vector<std::string> webviews;  // label glob patterns
  bool local = true;                  // covers the application's own pages
  std::vector<std::string> remote_urls;  // address patterns
  std::vector<std::string> permissions;  // identifiers, in order
};

struct CommandGrant {
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool operator==(const CommandGrant&) const = default;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool has_app_manifest = true;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// Whole-label glob: `*` is any run of characters (none included); no other
// special characters; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);
// Address pattern: the whole address, where a trailing `*` stands for any rest.
// Both are read with read_web_url; scheme, host and port are compared as read;
// an address with user info, or one that cannot be read, matches nothing.
bool url_pattern_match(std::string_view pattern, std::string_view url);
// The call key of `command` in manifest `manifest_key`.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Expands the capability against the manifests and appends its grants to the
// table (allowed and denied, in expansion order). Refuses an identifier that
// names nothing ("unknown_permission") and leaves the table untouched then.
Result<void> resolve_capability(const ManifestMap& manifests, const Capability& capability,
                                CommandAccessTable& table);

// Whether a grant covers the caller (page kind, window or webview label).
bool grant_matches(const CommandGrant& grant, const shell::CommandCaller& caller);

// The admission rule: a matching denial refuses, else a matching allowance
// admits, else refused. The refusal text is "Command {key} not allowed by ACL".
Result<void> admit(const CommandAccessTable& table, std::string_view key,
                   const shell::CommandCaller& caller);

// Manifests and the resolved table, shared between the command dispatch
// (reads on every call, any thread) and the code that adds capabilities.
class PermissionAuthority {
 public:
  PermissionAuthority(ManifestMap manifests, CommandAccessTable table);
  PermissionAuthority(const PermissionAuthority& other);
  // Resolves and appends one capability; refuses as resolve_capability does.
  Result<void> add_capability(const Capability& capability);
  Result<void> admit(std::string_view key, const shell::CommandCaller& caller) const;
  CommandAccessTable table() const;
  const ManifestMap& manifests() const { return manifests_; }

 private:
  ManifestMap manifests_;  // never changed after construction
  mutable std::shared_mutex mu_;
  CommandAccessTable table_;
};

}  // namespace orv::acl
