// The durable account-state folder, <app data>/account-state-v3: the lock
// file that serialises every outbox operation of every process on the data
// folder, the owner and mode checks of its folders and files, the durable
// write, the folder sync after a removal and the guarded read.
//
// Layout: locks/sync.lock (0600, empty, only flock'ed), local-pending/
// <profile>/ with <bucket>.json, <bucket>.previous.json and
// baseline-<bucket>.json (all 0600, folders 0700). Folders and files must
// belong to the effective user and be closed to group and others; a symbolic
// link is refused; nothing is ever repaired. Profile ids and bucket names
// arrive already checked (no separator, no "..").
//
// Every operation blocks: run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv::cloud_sync {

// A held sync.lock; dropping it closes the file, which releases the lock.
class DurableStateLock {
 public:
  DurableStateLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  DurableStateLock(DurableStateLock&& other) noexcept = default;
  DurableStateLock& operator=(DurableStateLock&&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Takes the exclusive lock of kind `kind` (only "sync"), waiting for another
// holder. Errors, in order: "durable_state_invalid_lock_kind"; the data folder
// (examined without following a link, never created):
// "durable_state_untrusted_directory", "durable_state_wrong_owner"; the
// folders account-state-v3 and locks (ensure_durable_state_dir); the lock
// file: "durable_state_untrusted_file", "durable_state_insecure_file".
Result<DurableStateLock> open_durable_state_lock(const std::filesystem::path& data_dir, std::string_view kind);

// Creates the folder (0700) when missing, then: "durable_state_untrusted_directory"
// (not a folder, or a link), "durable_state_wrong_owner", "durable_state_insecure_mode"
// (any 0077 bit).
Result<void> ensure_durable_state_dir(const std::filesystem::path& dir);
// The same checks for an outbox folder, each failing as "pending_sync_untrusted_directory".
Result<void> ensure_pending_dir(const std::filesystem::path& dir);
// ensure_pending_dir on local-pending and on local-pending/<profile>.
Result<void> ensure_pending_profile_dirs(const std::filesystem::path& data_dir, std::string_view profile);

std::filesystem::path pending_profile_dir(const std::filesystem::path& data_dir, std::string_view profile);
// (<profile dir>/<bucket>.json, <profile dir>/<bucket>.previous.json).
std::pair<std::filesystem::path, std::filesystem::path> pending_file_paths(const std::filesystem::path& data_dir,
                                                                           std::string_view profile,
                                                                           std::string_view bucket);
std::filesystem::path baseline_file_path(const std::filesystem::path& data_dir, std::string_view profile,
                                         std::string_view bucket);

// Writes `bytes` to a new 0600 temporary beside `target` (its last extension
// replaced by "tmp." and 16 random letters or digits), fully synced, then
// durable_replace over the target. The temporary is removed on failure.
Result<void> write_account_state_file(const std::filesystem::path& target, std::string_view bytes);

// Opens the profile folder and flushes it to stable storage.
Result<void> sync_pending_profile_dir(const std::filesystem::path& data_dir, std::string_view profile);

// The guarded read of an account-state file: none when it does not exist,
// else its bytes, unparsed (the caller's record check parses them once).
// Errors "<read>_invalid_file" (not regular, such as a pipe, which is never
// waited on; or over 512 MiB),
// "<read>_untrusted_file" (a 0077 bit, another owner), "<read>_read_failed"
// or the open's own error; with `bounded`, more than 512 MiB read gives
// "sync_baseline_too_large". `read` is "pending_sync" or "sync_baseline".
Result<std::optional<std::string>> read_account_state_file(const std::filesystem::path& path, std::string_view read,
                                                           bool bounded);

}  // namespace orv::cloud_sync
