// Creating the process's own files and folders safely.
//
// Folders are made with permission bits 0700 and files with 0600; a new file is
// opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC so that it is never a file or link
// planted beforehand; a file that could not be written completely is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

struct stat;

namespace orv {

// Decides, by a folder's path relative to its data folder ('/'-separated, as
// "runtime/market_data_cache"), whether what stands in the folder's place is
// moved aside (as <name>.corrupt-<ms>.json beside it) and the folder made again.
using RebuiltFolder = bool (*)(std::string_view relative);

// Takes `root` as a data folder of this process. Below it, create_private_dirs
// and open_private_folder follow no link and take no folder of another user:
// such a name, a file or a pipe where a folder belongs is moved aside when
// `rebuilt` says so and refused otherwise. At the root and above, links stay
// followed (the user's own choice). Taking a root again replaces its `rebuilt`.
void add_private_root(const std::filesystem::path& root, RebuiltFolder rebuilt = nullptr);

// Creates `dir` and its missing ancestors (each new one 0700). An existing
// folder is accepted as it is. Refuses a path component that is not a folder;
// below a data folder (add_private_root) also a link ("symlink_refused"),
// anything else that is not a folder ("not_a_directory") and another user's
// folder ("durable_state_wrong_owner"), unless its root has it moved aside.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The same, and opens the folder that the walk reached.
Result<UniqueFd> open_private_dirs(const std::filesystem::path& dir);

// Opens the existing folder `dir` as create_private_dirs walks to it, but
// makes and moves nothing: what is not a folder of this user's below a data
// folder is refused with the codes above, a missing one is `not_found`. A file
// opened relative to it is in the folder the walk checked, even when a link is
// put in place of a folder on the way afterwards.
Result<UniqueFd> open_private_folder(const std::filesystem::path& dir);

// A name of the process's files resolved for the *at system calls. Below a
// data folder, dir() is the folder that open_private_folder reached and
// name() the last component; elsewhere dir() is AT_FDCWD and name() the path.
class PrivateName {
 public:
  int dir() const;
  const char* name() const { return name_.c_str(); }

 private:
  friend Result<PrivateName> resolve_private_name(const std::filesystem::path& path);
  UniqueFd folder_;
  std::string name_;
};

// Resolves `path` as PrivateName says, so that a call on it never goes
// through a link in place of a folder below a data folder: the walk's codes
// ("symlink_refused", ...) for such a folder, `not_found` for a missing one.
Result<PrivateName> resolve_private_name(const std::filesystem::path& path);

// Creates `path` as a new 0600 file open for writing (fails if anything exists
// there; no link followed), in the folder that open_private_folder reaches.
Result<UniqueFd> create_private_file(const std::filesystem::path& path);

// Creates `path` as a new 0600 file (fails if anything exists there), writes all
// of `bytes`, flushes it to stable storage when `sync` is set and closes it. On
// any failure after the create the file is removed again.
Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool sync);

// The same for content kept in pieces: writes `pieces` one after the other
// (gathered writes, no joined copy), as if they were one string.
Result<void> write_new_private_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                    bool sync);

// Opens `path` for appending (created 0600 when missing, no link followed)
// without ever waiting: a pipe, device or folder under the name is refused
// ("file_not_regular" or the open's own error) instead of being waited on.
// A file that the data folder's readers would refuse (read_data_file: owned
// by another user, or writable by group or others), judged on the opened
// descriptor, is moved aside (move_name_aside) and a new 0600 file started
// under the name; "file_untrusted" when that cannot be done.
Result<UniqueFd> open_private_append(const std::filesystem::path& path);

// What the data folder's readers take as this user's own (the checks of
// read_data_file on `st`): owned by the effective user (or root, the owner of
// installed files) and not writable by group or others.
bool is_owned_and_private(const struct stat& st);

// Moves whatever is under `path` (a link itself, never what it names; a
// pipe, a folder, any file) to <stem>.corrupt-<ms>.json beside it, or to the
// next free <stem>.corrupt-<ms>.<n>.json: a kept name is never replaced.
// Returns the failure text (the system's own); `kept_as` receives the name.
std::optional<std::string> move_name_aside(const std::filesystem::path& path, int64_t now_ms,
                                           std::filesystem::path* kept_as = nullptr);

// Makes the folder `dir` (created with create_private_dirs when missing) and
// what it holds this user's alone: the folder gets 0700, and every folder and
// file below it that this user owns loses its group and other bits (a file
// 0644 becomes 0600). No link is followed or changed, a link at `dir` itself
// is refused ("symlink_refused"), and what another user owns is left as it is.
Result<void> make_tree_private(const std::filesystem::path& dir);

// Opens `dir` without following a link, flushes it to stable storage, closes it.
Result<void> sync_directory(const std::filesystem::path& dir);

// Opens the folder `dir` (a link at its name is refused) for a later sync_fd:
// a rename can then be made only once the flush that makes it durable can be.
Result<UniqueFd> open_directory(const std::filesystem::path& dir);

// Writes all of `bytes` to descriptor `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Writes `pieces` in order to `fd` with gathered writes, retrying interrupted
// and short writes.
Result<void> write_all(int fd, std::span<const std::string_view> pieces);

// What a checked read demands of a file before it reads a byte of it. The
// open never blocks (a pipe or device under the name is refused, not waited on).
struct FileReadRules {
  std::uint64_t max_bytes = UINT64_MAX;  // larger, or grown past it while read: refused
  bool follow_links = true;              // false: a link under the name is refused
  bool owned_private = false;            // owned by the effective user (or root), no group/other write bit
};

// Cap of a data-folder file whose reader names none.
inline constexpr std::uint64_t kDataFileReadCap = 64u << 20;
// Cap of the data folder's bulk files (downloaded packages, market caches,
// history packages) and of what their decompression yields.
inline constexpr std::uint64_t kBulkFileReadCap = 1u << 30;

// A file opened by open_checked_file and its size when it was checked.
struct CheckedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// The open and the checks of read_checked_file, for a reader that reads the
// file its own way (it must still stop past `rules.max_bytes`).
Result<CheckedFile> open_checked_file(const std::filesystem::path& path, const FileReadRules& rules);
// The `file_too_large` refusal of `path`.
std::unexpected<Error> file_too_large(const std::filesystem::path& path);

// Opens `path` non-blocking (O_NOFOLLOW unless `rules` follow links), checks
// that it is a regular file (and owned and private when asked) and no larger
// than the cap, then reads at most the cap. Errors: the open's own
// (`not_found`, `symlink_refused`, ...), `file_not_regular`, `file_untrusted`,
// `file_too_large`, or the read's.
Result<std::string> read_checked_file(const std::filesystem::path& path, const FileReadRules& rules);

// A file of the data folder: no link followed, regular, owned by the user (or
// root) and not writable by group or others, at most `max_bytes`. Below a data
// folder it is opened in the folder open_private_folder reaches, as are the
// other opens under the data folder's rules (open_checked_file).
Result<std::string> read_data_file(const std::filesystem::path& path, std::uint64_t max_bytes = kDataFileReadCap);

// A file of the resources (installed files belong to root; links are the
// packager's): regular and at most `max_bytes`.
Result<std::string> read_resource_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Reads the whole regular file at `path` (following links, no cap): for files
// outside the data folder and the resources. Errors as read_checked_file.
Result<std::string> read_file(const std::filesystem::path& path);

// A test's observer of the paths this layer opens, makes or renames onto
// (create_private_dirs, write_new_private_file, open_private_append,
// make_tree_private, and open_checked_file with the data folder's rules: no
// link followed or owned and private, so read_data_file but not
// read_resource_file or read_file), called with each path before the system
// call. None unless a test installs one.
using FileOpenObserver = void (*)(const std::filesystem::path& path);
// Installs `observer` (nullptr: none) and returns the one it replaces.
FileOpenObserver set_file_open_observer(FileOpenObserver observer);
// Calls the installed observer, if any, with `path`: for the file helpers
// outside this module that open a file themselves.
void notify_file_open(const std::filesystem::path& path);

// fsync of `fd`, retried while interrupted.
Result<void> sync_fd(int fd);

// Asks the system to begin writing bytes [offset, offset + length) of `fd` to
// disk without waiting, so that a later sync_fd has less left to wait for.
// Advisory: where the system has no such call, or it fails, nothing happens.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Keeps the regular file at `path` (links not followed) open, so that replacing
// or removing its name does not free its storage there and then: freeing a
// large file's blocks is slow (about 100 ms for 256 MiB on ext4). The storage
// goes when the hold is released or destroyed, on whichever thread does it.
// Holds nothing where there is no such file.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(const std::filesystem::path& path);

  bool holds() const { return fd_.valid(); }
  // Closes the file; frees its storage if no name is left.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace orv
