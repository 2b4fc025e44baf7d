// Durable replace of a state file, and the shared wall-clock seconds.
//
// The caller writes the complete new content into a 0600 temporary file beside
// the target; durable_replace proves that the folder and both files belong to the
// effective user and sit on one volume, flushes the temporary file to stable
// storage, renames it over the target, flushes the folder and re-checks the
// target's size. It follows no symbolic link, and never creates, writes or
// removes files itself (removing the temporary file after a failure is the
// caller's job).
//
// Its own refusals carry the code as both `code` and `message`:
// durable_state_missing_parent, durable_state_temp_not_sibling,
// durable_state_untrusted_directory, durable_state_wrong_owner,
// durable_state_untrusted_file, durable_state_insecure_file,
// durable_state_cross_volume, durable_state_length_mismatch, and
// state_file_untrusted for a target it may not replace. Every other failure
// is the operating system's error (platform/os_error.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace orv {

// What a write may replace: anything at `target` but a symbolic link (never
// followed) and a regular file that another user owns or that group or others
// may write: those were not made by this service ("state_file_untrusted"). A
// pipe or other special file holds no data and may go; a folder is left to
// the rename, which refuses it.
Result<void> check_replaceable_target(const std::filesystem::path& target);

// Replaces `target_path` by `temp_path` durably. After a failure in the checks
// before the rename the target is untouched; after a failure of the folder
// flush or of the final check the target already holds the new content, and the
// call still reports the error.
Result<void> durable_replace(const std::filesystem::path& temp_path,
                             const std::filesystem::path& target_path);

// Creates `temp_path` as a new 0600 file (exclusive, no link followed), writes
// all of `bytes`, flushes and closes it, then durable_replace onto
// `target_path`. On any failure the temporary file is removed again and the
// error is the system's (or durable_replace's) own.
Result<void> durable_write_through_temp(const std::filesystem::path& temp_path,
                                        const std::filesystem::path& target_path, std::string_view bytes);

// The same for content kept in pieces, written one after the other as if
// they were one string (gathered writes, no joined copy).
Result<void> durable_write_through_temp(const std::filesystem::path& temp_path,
                                        const std::filesystem::path& target_path,
                                        std::span<const std::string_view> pieces);

// Creates `target` durably with `bytes`, never replacing anything there: the
// bytes go to the new 0600 file `temp` (exclusive, no link followed) and are
// flushed, `temp` is linked under the target's name and removed, and the
// folder is flushed. A target that exists fails with the link's error
// ("already_exists") and is left as it is; on every failure `temp` is removed,
// so a torn file never carries the target's name (after a failed folder flush
// the whole file is in place, and the call still reports the error).
Result<void> durable_create_through_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                                         std::string_view bytes);

// Returns the folder both paths share, after checking that it is a real folder
// (no link) owned by the effective user.
Result<std::filesystem::path> check_durable_parent(const std::filesystem::path& temp_path,
                                                   const std::filesystem::path& target_path);

// Checks the temporary file (regular, private, owned, on the folder's volume),
// flushes it to stable storage and returns its size.
Result<uint64_t> check_durable_temp(const std::filesystem::path& temp_path,
                                    const std::filesystem::path& parent);

// Checks the target as check_durable_temp does and that its size is `expected_size`.
Result<void> check_durable_target(const std::filesystem::path& target_path,
                                  const std::filesystem::path& parent, uint64_t expected_size);

// A writer's temporary-name pattern is literal text with these fields:
//   {pid}      the writing process's id (decimal, no leading zero, 1-9 digits)
//   {n}        a decimal number (no leading zero unless it is 0, 1-20 digits)
//   {word}     one or more letters, digits, '-' and '_'
//   {hex64}    64 lower-case hexadecimal digits
//   {alnum12}, {alnum16}  12 or 16 letters or digits
// for example "notes.{pid}.{n}.{n}.tmp". True when `name` is exactly of that
// form; `pid` (when given) receives its process id, 0 without a {pid} field.
bool temp_name_matches(std::string_view name, std::string_view pattern, long* pid = nullptr);

// Removes from `folder` the temporary files a crashed writer left: regular
// files named exactly by `pattern` whose process is gone (a pattern with
// {pid}) or that were last changed over an hour ago. Nothing else is touched
// (no wider match, no link followed). The first call for a (folder, pattern)
// in this process sweeps; later ones do nothing. Returns the number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view pattern);

// Bounds a folder of backups. Of its regular files whose name `stamp_of` reads
// a time from (Unix milliseconds; none: not a backup, left alone), keeps the
// `newest` newest and the newest of each UTC day not older than `days` days
// before `now_ms`, and removes the rest. Equal times: the longer name (the
// ".<n>" of a second copy in one millisecond) is the newer. Returns the number
// removed.
std::size_t prune_backups(const std::filesystem::path& folder,
                          const std::function<std::optional<int64_t>(std::string_view)>& stamp_of, int64_t now_ms,
                          std::size_t newest = 50, int days = 30);

// Whole seconds since the Unix epoch on the wall clock; 0 when the clock reads
// earlier than the epoch.
uint64_t unix_now_secs();

}  // namespace orv
