// The names of the process's own files and folders: removing, renaming and
// linking them, making one folder, listing a folder and reading a name's size
// and time, and creating a file that a writer streams into.
//
// None of these follows a link at the name it is given: a link is removed,
// moved or reported as a link, never what it points to, and a folder that is a
// link is not listed. Below a data folder (add_private_root) each works in the
// folder that open_private_folder reaches (resolve_private_name): a link in
// place of a folder on the way is refused ("symlink_refused"), never followed. Each tells the file layer's observer
// (notify_file_open) of the names it touches before the system call, so that
// a test watching the data folder sees every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/private_files.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

// Removes the name `path` (a link itself, never its target; a folder is refused).
// Errors: the system's own (`not_found` when nothing has that name).
Result<void> remove_private_name(const std::filesystem::path& path);

// Moves the name `from` onto `to`, replacing a file there (a link moves as a link).
// Errors: the system's own. The caller flushes the folder when the move must last.
Result<void> rename_private_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` onto `to` only while nothing has that name (`already_exists` else):
// one rename that never replaces, or a link and a removal where the file system has none.
Result<void> rename_private_name_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file named `existing` the second name `name` (a link at `existing` is not
// followed), never replacing what has that name (`already_exists`).
Result<void> link_private_name(const std::filesystem::path& existing, const std::filesystem::path& name);

// Makes the single folder `dir` with mode 0700; its parent must exist.
// Errors: the system's own (`already_exists` when something has that name).
Result<void> make_private_folder(const std::filesystem::path& dir);

// A streamed temporary is made by create_private_file (platform/private_files.hpp),
// in the folder the no-link walk reached.

// Opens `path` read-write for holding a lock on it (flock), created 0600 when
// missing; a link under the name is refused. The file is not checked further.
Result<UniqueFd> open_private_lock(const std::filesystem::path& path);

// What a name is, as lstat reads it (a link is a link).
struct NameInfo {
  enum class Type { regular, folder, link, other };
  Type type = Type::other;
  std::uint64_t size = 0;                     // bytes of a regular file (a link's own length for a link)
  std::filesystem::file_time_type modified{};  // the last change of its content
  bool regular() const { return type == Type::regular; }
};

// Reads what `path` is without following a link at it: for reports and checks
// that need a size or a time, never the content. Errors: the system's own.
Result<NameInfo> stat_private_name(const std::filesystem::path& path);

// One name of a listed folder.
struct FolderEntry {
  std::string name;  // the entry's name, without the folder
  NameInfo info;
};

// Lists the folder `dir` (a link at its name is refused, `symlink_refused`) in no
// set order, skipping "." and ".."; each entry as stat_private_name reads it.
// Stops after `max_entries` entries (a caller's bound on a folder it only samples).
Result<std::vector<FolderEntry>> list_private_folder(const std::filesystem::path& dir,
                                                     std::size_t max_entries = SIZE_MAX);

}  // namespace orv
