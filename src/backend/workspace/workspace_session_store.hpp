// The workspace session store: user_state/workspace_session.json, one file for
// every profile of the installation.
//
// A read that finds a corrupt file (unreadable record, version other than 1)
// moves it aside to workspace_session.corrupt-<ms>.json and starts from an
// empty store. A write renders the whole store, refuses more than 2 GiB before
// touching the disk, writes workspace_session.tmp-<ms> (exclusive, 0600),
// flushes it and replaces the file with durable_replace; any failure removes the
// temporary file and leaves the old file in place. The first write of a process
// removes such temporaries over an hour old (crashed writes).
//
// Also here: the profile repair every chart-tab route applies, workspace ids and
// titles, the application instance id, the profile key and signed-in owner of
// the account session, and the process-wide registry of deleted workspaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/workspace/workspace_records.hpp"

namespace orv::workspace {

inline constexpr std::size_t kProfileSizeLimit = 536870912;   // 512 MiB
inline constexpr std::size_t kStoreSizeLimit = 2147483648u;   // 2 GiB
inline constexpr std::string_view kProfileTooLarge = "当前账号的工作区总状态超过 512 MiB，已保留原保存状态";
inline constexpr std::string_view kRegistryUnavailable = "工作区进程恢复状态不可用";

// Milliseconds since the Unix epoch (0 before 1970).
uint64_t unix_now_ms();

// ORVANTA_APP_INSTANCE_ID (read anew each call), or "test-instance" when unset
// or not valid UTF-8.
std::string app_instance_id();

// "ws_" and 12 characters of A-Z a-z 0-9 from a secure generator.
std::string new_workspace_id();

// The text when it has 4 to 124 bytes, begins with "usr_" and holds only
// A-Z a-z 0-9 _ -; else "anonymous".
std::string normalize_storage_subject(std::string_view subject);

// The storage owner rule: "anonymous", or "usr_" and 1 to 120 of A-Z a-z 0-9 _ -.
bool is_storage_owner(std::string_view owner);

// The signed-in account id of the session ("" when nobody is signed in or the
// session lock is unusable).
std::string signed_in_account_id(AppState& state);
// The profile key of the chart-tab routes: normalize_storage_subject of it.
std::string workspace_profile_key(AppState& state);
// The signed-in storage owner: the account id when it passes the owner rule,
// else "anonymous".
std::string signed_in_storage_owner(AppState& state);

// The trimmed id when it is 4 to 64 bytes of A-Z a-z 0-9 _ -, else none.
std::optional<std::string> validate_workspace_id(std::string_view raw);

// The trimmed title cut to 32 characters, or "工作区 <position>" when blank or none.
std::string workspace_title(const std::optional<std::string>& title, std::size_t position);

// <data>/user_state/workspace_session.json
std::filesystem::path workspace_session_path(const std::filesystem::path& data_dir);

// The store of the file (empty when missing, or when corrupt and moved aside),
// else the failure text. `kept_as`, when given, receives the name the file
// was moved to (and is left as it was when nothing was moved).
Result<WorkspaceStore> read_workspace_store(const std::filesystem::path& path,
                                            std::filesystem::path* kept_as = nullptr);
// The same store, read only: while the file holds the bytes last read or
// written, every reader shares one copy of the records.
Result<std::shared_ptr<const WorkspaceStore>> read_shared_workspace_store(const std::filesystem::path& path,
                                                                          std::filesystem::path* kept_as = nullptr);

// Writes the whole store. `rendered`, when given, is the file form of the
// profile `rendered_key` (already built for its size check) and is used as is.
// Returns the failure text.
std::optional<std::string> write_workspace_store(const std::filesystem::path& path, const WorkspaceStore& store,
                                                 std::string_view rendered_key = {},
                                                 const std::string* rendered = nullptr);

// True when a profile of `bytes` (its file form) is within the limit; equal passes.
inline bool profile_size_within_limit(std::size_t bytes) { return bytes <= kProfileSizeLimit; }

// The file form of the profile into `out`, then none, or the size refusal text.
std::optional<std::string> check_profile_size(const WorkspaceProfile& profile, std::string& out);

// True when ensure_workspace_profile would change the stored profile of `key`.
bool profile_needs_repair(const WorkspaceStore& store, std::string_view key, std::string_view instance);

// The profile of `key` after the repair (created, default workspace, active id,
// workspaces of earlier runs reclaimed into the main window). In memory only.
WorkspaceProfile& ensure_workspace_profile(WorkspaceStore& store, const std::string& key, std::string_view instance);

// The process-wide registry of deleted workspaces (at most 8, oldest first,
// for the run of the process). Both fail with kRegistryUnavailable once a
// holder failed while holding it.
Result<std::vector<RecentlyDeletedWorkspace>> snapshot_deleted_workspaces();
Result<void> record_deleted_workspace(RecentlyDeletedWorkspace entry);
// Tests: empties the registry; `poison` makes it unusable for good.
void reset_deleted_workspaces_for_test(bool poison = false);

}  // namespace orv::workspace
