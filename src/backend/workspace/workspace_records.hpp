// The records of the workspace session (chart tabs) and their JSON forms.
//
// Every record is read with the engine's strict reader straight into the
// structs below: a repeated member, a wrong JSON type, a negative or fractional
// number where an unsigned one belongs, a missing required member or text after
// the value makes the whole text unreadable. Unknown members are ignored. A
// tab's `state` (any JSON value) is kept as its compact text with object
// members in ascending byte order (a repeated member keeps its last value), so
// it is rendered once per read and reused by size checks, the file and replies.
//
// The file form lists members in declared order; replies list them in
// ascending byte order of their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orv::workspace {

struct WorkspaceTab {
  std::string id;
  std::string title;
  uint64_t revision = 1;
  uint64_t updated_at = 0;
  bool detached = false;
  std::string window_owner = "main";
  std::string window_state = "docked";
  uint64_t owner_generation = 1;
  std::string owner_instance_id;
  std::string state = "null";  // compact, key-ordered JSON text
};

struct WorkspaceProfile {
  std::string active_id;
  std::vector<WorkspaceTab> tabs;
  uint64_t cloud_sync_version = 0;
  bool legacy_chart_session_imported = false;
};

struct WorkspaceStore {
  uint64_t version = 1;
  std::map<std::string, WorkspaceProfile> profiles;  // ascending byte order of keys
};

struct RecentlyDeletedWorkspace {
  uint64_t version = 1;
  std::string profile_id;
  uint64_t deleted_at = 0;
  WorkspaceTab tab;
};

// The body of POST /workspace/chart-tabs.
struct WorkspaceMutation {
  std::string action;
  std::optional<std::string> workspace_id;
  std::optional<std::string> title;
  std::optional<uint64_t> owner_generation;
  std::optional<std::string> window_owner;
};

// The body of PUT /workspace/chart-tabs/:workspace_id. `state_is_object` tells
// the kind of `state` (absent counts as null); `state` is its compact text.
struct SaveState {
  uint64_t revision = 0;
  uint64_t owner_generation = 0;
  std::string window_owner;
  std::optional<std::string> title;
  bool state_is_object = false;
  std::string state;
};

// One workspace of a cloud bundle; `state` is the bundle state's compact text.
struct CloudWorkspace {
  std::string id;
  std::string title;
  std::string state;
};

struct CloudWorkspaceProfile {
  uint64_t schema_version = 1;
  std::string active_id;
  std::vector<CloudWorkspace> workspaces;
};

// Largest text and deepest nesting the record readers take: the whole store
// file (2 GiB) and the stores' 1,000 levels.
inline constexpr std::size_t kWorkspaceStoreMaxText = 2147483648u;
inline constexpr std::size_t kWorkspaceMaxDepth = 1000;
// The levels around a tab's state in the session file: the store, its
// profiles, the profile, its tabs and the tab.
inline constexpr std::size_t kTabStateEnclosingDepth = 5;

// Readers. Each takes the text over (no copy) and fails with the reader's
// message ("<reason> at line L column C") in Error::message.
Result<WorkspaceStore> parse_workspace_store(std::string&& text);
Result<WorkspaceMutation> parse_workspace_mutation(std::string&& text);
Result<SaveState> parse_save_state(std::string&& text);
Result<CloudWorkspaceProfile> parse_cloud_workspace_profile(std::string&& text);
// The ledger file: a ledger {version, entries} when `as_ledger`, else one entry.
// For a ledger, `ledger_version` receives its version.
Result<std::vector<RecentlyDeletedWorkspace>> parse_deleted_ledger(std::string text, bool as_ledger,
                                                                   uint64_t* ledger_version);

// Compact key-ordered text of any JSON text (last of repeated members kept),
// or the reader's failure.
Result<std::string> normalize_json_text(std::string&& text);

// File forms (declared member order).
void append_tab_file(std::string& out, const WorkspaceTab& tab);
void append_profile_file(std::string& out, const WorkspaceProfile& profile);
// Byte length of the profile's file form, without building it.
std::size_t profile_file_size(const WorkspaceProfile& profile);

// Reply forms (ascending member order): the tab with its ten members, the
// profile as `workspace_profile_value`, and a deleted-ledger entry.
void append_tab_reply(std::string& out, const WorkspaceTab& tab);
void append_profile_reply(std::string& out, const WorkspaceProfile& profile);
void append_deleted_reply(std::string& out, const RecentlyDeletedWorkspace& entry);

// A JSON string literal of `text` (UTF-8 expected).
void append_json_text(std::string& out, std::string_view text);

}  // namespace orv::workspace
