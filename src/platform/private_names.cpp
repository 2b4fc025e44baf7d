#include "platform/private_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

namespace orv {

namespace {

NameInfo info_of(const struct stat& st) {
  NameInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = NameInfo::Type::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = NameInfo::Type::folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = NameInfo::Type::link;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const std::chrono::sys_time<std::chrono::nanoseconds> at{since_epoch};
  info.modified = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
      std::chrono::file_clock::from_sys(at));
  return info;
}

Result<void> done_or_error(int rc) {
  if (rc != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

// Every call below goes through resolve_private_name: in the folder that the
// walk without links reached, never through a link in a folder's place.

Result<void> remove_private_name(const std::filesystem::path& path) {
  notify_file_open(path);
  auto at = resolve_private_name(path);
  if (!at) return std::unexpected(at.error());
  return done_or_error(::unlinkat(at->dir(), at->name(), 0));
}

Result<void> rename_private_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  notify_file_open(from);
  notify_file_open(to);
  auto a = resolve_private_name(from);
  if (!a) return std::unexpected(a.error());
  auto b = resolve_private_name(to);
  if (!b) return std::unexpected(b.error());
  return done_or_error(::renameat(a->dir(), a->name(), b->dir(), b->name()));
}

Result<void> rename_private_name_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  notify_file_open(from);
  notify_file_open(to);
  auto a = resolve_private_name(from);
  if (!a) return std::unexpected(a.error());
  auto b = resolve_private_name(to);
  if (!b) return std::unexpected(b.error());
#if defined(RENAME_NOREPLACE)
  if (::renameat2(a->dir(), a->name(), b->dir(), b->name(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
#endif
  // A file system without that rename: the link never replaces either.
  if (::linkat(a->dir(), a->name(), b->dir(), b->name(), 0) != 0) return std::unexpected(last_os_error());
  return done_or_error(::unlinkat(a->dir(), a->name(), 0));
}

Result<void> link_private_name(const std::filesystem::path& existing, const std::filesystem::path& name) {
  notify_file_open(existing);
  notify_file_open(name);
  auto a = resolve_private_name(existing);
  if (!a) return std::unexpected(a.error());
  auto b = resolve_private_name(name);
  if (!b) return std::unexpected(b.error());
  // linkat without AT_SYMLINK_FOLLOW links a link itself, never its target.
  return done_or_error(::linkat(a->dir(), a->name(), b->dir(), b->name(), 0));
}

Result<void> make_private_folder(const std::filesystem::path& dir) {
  notify_file_open(dir);
  auto at = resolve_private_name(dir);
  if (!at) return std::unexpected(at.error());
  return done_or_error(::mkdirat(at->dir(), at->name(), 0700));
}

Result<UniqueFd> open_private_lock(const std::filesystem::path& path) {
  notify_file_open(path);
  auto at = resolve_private_name(path);
  if (!at) return std::unexpected(at.error());
  UniqueFd fd{::openat(at->dir(), at->name(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!fd.valid()) return std::unexpected(last_os_error());
  return fd;
}

Result<NameInfo> stat_private_name(const std::filesystem::path& path) {
  notify_file_open(path);
  auto at = resolve_private_name(path);
  if (!at) return std::unexpected(at.error());
  struct stat st {};
  if (::fstatat(at->dir(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  return info_of(st);
}

Result<std::vector<FolderEntry>> list_private_folder(const std::filesystem::path& dir, std::size_t max_entries) {
  notify_file_open(dir);
  auto opened = open_directory(dir);
  if (!opened) {
    // O_DIRECTORY answers a link with ENOTDIR: name it for what it is.
    struct stat st {};
    auto at = resolve_private_name(dir);
    if (at && ::fstatat(at->dir(), at->name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(os_error(ELOOP));
    return std::unexpected(opened.error());
  }
  // fdopendir owns the descriptor from here on; closedir closes it.
  DIR* stream = ::fdopendir(opened->get());
  if (stream == nullptr) return std::unexpected(last_os_error());
  (void)opened->release();
  const int dir_fd = ::dirfd(stream);
  std::vector<FolderEntry> out;
  Result<std::vector<FolderEntry>> result;
  while (out.size() < max_entries) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(last_os_error());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    // A name removed since the read is no longer an entry.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = std::unexpected(last_os_error());
      break;
    }
    out.push_back(FolderEntry{entry->d_name, info_of(st)});
  }
  ::closedir(stream);
  if (!result) return result;
  return out;
}

}  // namespace orv
