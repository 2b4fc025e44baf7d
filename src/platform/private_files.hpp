// Creating the process's own files and folders safely.
//
// Folders are made with permission bits 0700 and files with 0600; a new file is
// opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC so that it is never a file or link
// planted beforehand; a file that could not be written completely is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

// Creates `dir` and its missing ancestors (each new one 0700). An existing
// folder is accepted as it is. Refuses a path component that is not a folder.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Creates `path` as a new 0600 file (fails if anything exists there), writes all
// of `bytes`, flushes it to stable storage when `sync` is set and closes it. On
// any failure after the create the file is removed again.
Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool sync);

// The same for content kept in pieces: writes `pieces` one after the other
// (gathered writes, no joined copy), as if they were one string.
Result<void> write_new_private_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                    bool sync);

// Opens `dir` without following a link, flushes it to stable storage, closes it.
Result<void> sync_directory(const std::filesystem::path& dir);

// Writes all of `bytes` to descriptor `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Writes `pieces` in order to `fd` with gathered writes, retrying interrupted
// and short writes.
Result<void> write_all(int fd, std::span<const std::string_view> pieces);

// Reads the whole file at `path` (following links). Returns its bytes, or the
// operating system's error (`not_found` when it does not exist).
Result<std::string> read_file(const std::filesystem::path& path);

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
