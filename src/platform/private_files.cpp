#include "platform/private_files.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/os_error.hpp"

namespace orv {

namespace {

std::atomic<FileOpenObserver> g_file_open_observer{nullptr};

}  // namespace

FileOpenObserver set_file_open_observer(FileOpenObserver observer) { return g_file_open_observer.exchange(observer); }

void notify_file_open(const std::filesystem::path& path) {
  if (FileOpenObserver observer = g_file_open_observer.load(std::memory_order_acquire)) observer(path);
}

namespace {

struct PrivateRoot {
  std::filesystem::path root;  // lexically normal, no trailing separator
  RebuiltFolder rebuilt = nullptr;
};

std::mutex g_private_roots_mu;
std::vector<PrivateRoot> g_private_roots;

// `path` lexically normal and without a trailing separator ("a/b/" is "a/b").
std::filesystem::path normal_folder(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The outermost data folder that holds `dir`, with `dir`'s path below it.
struct BelowRoot {
  std::filesystem::path root, relative;
  RebuiltFolder rebuilt = nullptr;
};
std::optional<BelowRoot> below_private_root(const std::filesystem::path& dir) {
  const std::filesystem::path normal = normal_folder(dir);
  std::optional<BelowRoot> found;
  std::lock_guard lock(g_private_roots_mu);
  for (const PrivateRoot& r : g_private_roots) {
    auto d = normal.begin();
    bool under = true;
    for (auto p = r.root.begin(); p != r.root.end() && under; ++p, ++d) under = d != normal.end() && *d == *p;
    if (!under || (found && found->root.native().size() <= r.root.native().size())) continue;
    std::filesystem::path relative;
    for (; d != normal.end(); ++d) relative /= *d;
    found = BelowRoot{r.root, std::move(relative), r.rebuilt};
  }
  return found;
}

// Makes `dir` and its missing ancestors, following links: the data folder
// itself and everything not below one.
Result<void> make_dirs_following(const std::filesystem::path& dir) {
  struct stat existing{};
  if (::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part.has_root_directory()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(os_error(err));
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  }
  return {};
}

// The walk's descriptors only name folders (O_PATH): a folder that may be
// searched but not listed is walked through as a path open would.
Result<UniqueFd> open_folder_following(const std::filesystem::path& dir) {
  UniqueFd fd{::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!fd.valid()) return std::unexpected(last_os_error());
  return fd;
}

// Renames `name` (an entry of the folder `dir`, or a path when `dir` is
// AT_FDCWD) to the first free <stem>.corrupt-<ms>.json, <stem>.corrupt-<ms>.<n>.json
// beside it, never replacing a name that is taken; `shown` is the folder the
// observer is told. Returns the kept name, written as `name` is.
Result<std::filesystem::path> rename_aside_at(int dir, const std::filesystem::path& name,
                                              const std::filesystem::path& shown, int64_t now_ms) {
  const std::string base = name.stem().string() + ".corrupt-" + std::to_string(now_ms);
  for (int n = 1; n < 1000; ++n) {
    const std::string file = n == 1 ? base + ".json" : base + "." + std::to_string(n) + ".json";
    const std::filesystem::path aside = name.parent_path() / file;
    notify_file_open(shown / file);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
    // A file system without the non-replacing rename: look first.
    struct stat st {};
    if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) return std::unexpected(last_os_error());
    return aside;
  }
  return std::unexpected(os_error(EEXIST));
}

int64_t wall_now_ms() {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

// Walks from the data folder that holds `dir` down to it, one folder at a
// time, opening each relative to the one before without following a link.
// `create`: a missing folder is made, and what stands in a folder's place is
// moved aside where the root's `rebuilt` says so.
Result<UniqueFd> walk_private_dirs(const std::filesystem::path& dir, bool create) {
  const std::optional<BelowRoot> below = below_private_root(dir);
  if (!below) {
    if (create) {
      if (auto made = make_dirs_following(dir); !made) return std::unexpected(made.error());
    }
    return open_folder_following(dir);
  }
  if (create) {
    if (auto made = make_dirs_following(below->root); !made) return std::unexpected(made.error());
  }
  auto fd = open_folder_following(below->root);
  if (!fd) return fd;
  std::filesystem::path at = below->root;
  std::string relative;
  for (const auto& part : below->relative) {
    const std::string name = part.string();
    at /= part;
    if (!relative.empty()) relative += '/';
    relative += name;
    bool moved = false;
    for (int made = 0;;) {
      UniqueFd next{::openat(fd->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      int err = next.valid() ? 0 : errno;
      struct stat st{};
      if (next.valid() && ::fstat(next.get(), &st) != 0) return std::unexpected(last_os_error());
      if (next.valid() && !S_ISDIR(st.st_mode)) err = ENOTDIR;  // the link itself
      if (err == 0 && st.st_uid == ::geteuid()) {
        *fd = std::move(next);
        break;
      }
      if (err == ENOENT) {
        if (!create) return std::unexpected(os_error(ENOENT));
        if (++made > 2) return std::unexpected(os_error(ENOENT));
        if (::mkdirat(fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
        continue;
      }
      if (err != 0 && err != ELOOP && err != ENOTDIR) return std::unexpected(os_error(err));
      // In the folder's place: a link, something that is no folder, or a
      // folder of another user.
      if (create && !moved && below->rebuilt && below->rebuilt(relative)) {
        next.reset();
        if (auto aside = rename_aside_at(fd->get(), name, at.parent_path(), wall_now_ms()); !aside)
          return std::unexpected(aside.error());
        moved = true;
        continue;
      }
      struct stat lst{};
      if (err != 0 && ::fstatat(fd->get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
        return std::unexpected(os_error(ELOOP));  // "symlink_refused", as a refused link elsewhere
      if (err != 0) return std::unexpected(os_error(ENOTDIR));
      // The durable writer's own words for it, which replies already carry.
      return fail("durable_state_wrong_owner", "durable_state_wrong_owner");
    }
  }
  return fd;
}

}  // namespace

void add_private_root(const std::filesystem::path& root, RebuiltFolder rebuilt) {
  const std::filesystem::path normal = normal_folder(root);
  if (normal.empty()) return;
  std::lock_guard lock(g_private_roots_mu);
  for (PrivateRoot& r : g_private_roots) {
    if (r.root == normal) {
      r.rebuilt = rebuilt;
      return;
    }
  }
  g_private_roots.push_back(PrivateRoot{normal, rebuilt});
}

Result<UniqueFd> open_private_dirs(const std::filesystem::path& dir) {
  notify_file_open(dir);
  return walk_private_dirs(dir, true);
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto fd = open_private_dirs(dir);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

Result<UniqueFd> open_private_folder(const std::filesystem::path& dir) { return walk_private_dirs(dir, false); }

int PrivateName::dir() const { return folder_.valid() ? folder_.get() : AT_FDCWD; }

Result<PrivateName> resolve_private_name(const std::filesystem::path& path) {
  const std::filesystem::path normal = normal_folder(path);
  PrivateName out;
  // The root itself, and everything not below one, goes by its path.
  if (!normal.has_filename() || !below_private_root(normal.parent_path())) {
    out.name_ = normal.string();
    return out;
  }
  auto folder = open_private_folder(normal.parent_path());
  if (!folder) return std::unexpected(folder.error());
  out.folder_ = std::move(*folder);
  out.name_ = normal.filename().string();
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::string_view> pieces) {
  // At most IOV_MAX pieces per call; a short write resumes inside its piece.
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;       // first piece not yet fully written
  std::size_t offset = 0;     // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(offset) : pieces[i];
      if (piece.empty()) continue;
      batch.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    if (batch.empty()) break;
    ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return {};
}

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  if (length == 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

HeldFile::HeldFile(const std::filesystem::path& path) {
  auto at = resolve_private_name(path);
  if (!at) return;
  // Non-blocking, so that a pipe planted under the name cannot stall the open.
  UniqueFd fd{::openat(at->dir(), at->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) fd_ = std::move(fd);
}

Result<UniqueFd> create_private_file(const std::filesystem::path& path) {
  notify_file_open(path);
  // Made in the folder that the walk to it checked (no link below a data folder).
  auto folder = open_private_folder(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  UniqueFd fd{::openat(folder->get(), path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600)};
  if (!fd.valid()) return std::unexpected(last_os_error());
  return fd;
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool sync) {
  const std::string_view whole[] = {bytes};
  return write_new_private_file(path, whole, sync);
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                    bool sync) {
  auto file = create_private_file(path);
  if (!file) return std::unexpected(file.error());
  const int fd = file->release();
  Result<void> result = write_all(fd, pieces);
  if (result && sync) result = sync_fd(fd);
  if (::close(fd) != 0 && result) result = std::unexpected(last_os_error());
  if (!result) {
    if (auto at = resolve_private_name(path)) ::unlinkat(at->dir(), at->name(), 0);
  }
  return result;
}

bool is_owned_and_private(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

Result<UniqueFd> open_private_append(const std::filesystem::path& path) {
  notify_file_open(path);
  for (int attempt = 0;; ++attempt) {
    auto at = resolve_private_name(path);
    if (!at) return std::unexpected(at.error());
    UniqueFd fd{
        ::openat(at->dir(), at->name(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (!fd.valid()) return std::unexpected(last_os_error());
    // Judged on what was opened, never on the name looked at before.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("file_not_regular", "not a regular file: " + path.string());
    if (is_owned_and_private(st)) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
      return fd;
    }
    // Another user's file, or one others may write, would be refused by the
    // readers of this file: it is kept aside and a new private one started.
    fd.reset();
    const auto refused = [&](std::string_view why) {
      return fail("file_untrusted", "not owned by this user or writable by others (" + std::string(why) +
                                        "): " + path.string());
    };
    if (attempt > 0) return refused("again after keeping one aside");
    if (auto moved = move_name_aside(path, wall_now_ms())) return refused(*moved);
  }
}

std::optional<std::string> move_name_aside(const std::filesystem::path& path, int64_t now_ms,
                                           std::filesystem::path* kept_as) {
  auto at = resolve_private_name(path);
  if (!at) return at.error().message;
  const std::filesystem::path normal = normal_folder(path);
  auto kept = rename_aside_at(at->dir(), at->name(), normal.parent_path(), now_ms);
  if (!kept) return kept.error().message;
  if (kept_as) *kept_as = normal.parent_path() / kept->filename();
  return std::nullopt;
}

Result<CheckedFile> open_checked_file(const std::filesystem::path& path, const FileReadRules& rules) {
  // Reads under the data folder's rules only: a resource or other file read
  // its own way is no file of the data folder.
  if (!rules.follow_links || rules.owned_private) notify_file_open(path);
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd;
  if (rules.follow_links && !rules.owned_private) {
    fd = UniqueFd{::open(path.c_str(), flags)};
  } else {
    // The data folder's file, in the folder the walk without links reached.
    auto at = resolve_private_name(path);
    if (!at) return std::unexpected(at.error());
    fd = UniqueFd{::openat(at->dir(), at->name(), flags)};
  }
  if (!fd.valid()) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("file_not_regular", "not a regular file: " + path.string());
  // Root, who could write anything anyway, may own it too: installed seed files
  // read through the same readers belong to root.
  if (rules.owned_private && !is_owned_and_private(st)) {
    return fail("file_untrusted", "not owned by this user or writable by others: " + path.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) return file_too_large(path);
  return CheckedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::unexpected<Error> file_too_large(const std::filesystem::path& path) {
  return fail("file_too_large", "file over its size limit: " + path.string());
}

Result<std::string> read_checked_file(const std::filesystem::path& path, const FileReadRules& rules) {
  auto opened = open_checked_file(path, rules);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(opened->fd);
  std::string out;
  out.reserve(static_cast<std::size_t>(opened->size));
  char buf[65536];
  for (;;) {
    // One byte past the cap is enough to see that the file grew beyond it.
    const std::uint64_t room = rules.max_bytes - std::min<std::uint64_t>(rules.max_bytes, out.size());
    const std::size_t want = room >= sizeof buf ? sizeof buf : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > room) return file_too_large(path);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_data_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_checked_file(path, FileReadRules{max_bytes, false, true});
}

Result<std::string> read_resource_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_checked_file(path, FileReadRules{max_bytes, true, false});
}

Result<std::string> read_file(const std::filesystem::path& path) { return read_checked_file(path, FileReadRules{}); }

namespace {

// Strips the group and other bits of an entry this user owns; links and what
// others own are passed over.
int strip_group_and_other(const char* path, const struct stat* st, int kind, struct FTW*) {
  if (kind == FTW_SL || kind == FTW_SLN || st->st_uid != ::geteuid() || (st->st_mode & 077) == 0) return 0;
  (void)::chmod(path, st->st_mode & 07700);
  return 0;
}

}  // namespace

Result<void> make_tree_private(const std::filesystem::path& dir) {
  notify_file_open(dir);
  if (auto made = create_private_dirs(dir); !made) return made;
  auto top = open_directory(dir);
  if (!top) return std::unexpected(top.error());
  struct stat st {};
  if (::fstat(top->get(), &st) != 0) return std::unexpected(last_os_error());
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(top->get(), 0700) != 0) {
    return std::unexpected(last_os_error());
  }
  // Below it: without following links, on this file system only.
  if (::nftw(dir.c_str(), strip_group_and_other, 16, FTW_PHYS | FTW_MOUNT) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<UniqueFd> open_directory(const std::filesystem::path& dir) {
  auto at = resolve_private_name(dir);
  if (!at) return std::unexpected(at.error());
  UniqueFd fd{::openat(at->dir(), at->name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return std::unexpected(last_os_error());
  return fd;
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  auto fd = open_directory(dir);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

}  // namespace orv
