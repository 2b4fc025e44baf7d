/*
 * Replaces a file so that a crash leaves the old content or the new, and sweeps up temporary files
 * that earlier runs left behind. A write goes to a new sibling file; durable_replace then checks
 * the folder, checks and flushes the temporary, renames it over the target, flushes the folder and
 * checks the target. The order matters: the data must be on disk before the target's name points
 * to it, and the rename lasts only once the folder is flushed. The sweep judges a file by its
 * name, age and owning process.
 */
#include "backend/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/unique_fd.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> refuse(const char* code) { return fail(code, code); }

// The parent folder of `path`, or nothing when its last component is not a name.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A path such as "/a/b/" has an empty filename, and "." and ".." name folders, so none of them
  // can be a file to replace. A bare "state.json" passes with an empty parent, on which the lstat
  // in check_durable_parent then fails.
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path.parent_path();
}

// Shared checks of an opened temporary or target file: regular, private and
// owned, on the parent's volume. Returns the file's size.
Result<uint64_t> check_open_file(int fd, const fs::path& parent) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse("durable_state_untrusted_file");
  // 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 gives 0 and
  // passes.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return refuse("durable_state_insecure_file");
  }
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  struct stat dir{};
  if (::lstat(parent.c_str(), &dir) != 0) return std::unexpected(last_os_error());
  // A rename works only within one file system, so both device numbers must agree.
  if (dir.st_dev != st.st_dev) return refuse("durable_state_cross_volume");
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<void> durable_write_through_temp(const fs::path& temp_path, const fs::path& target_path,
                                        std::string_view bytes) {
  const std::string_view whole[] = {bytes};
  return durable_write_through_temp(temp_path, target_path, whole);
}

Result<void> durable_write_through_temp(const fs::path& temp_path, const fs::path& target_path,
                                        std::span<const std::string_view> pieces) {
  // durable_replace flushes the file itself; the write removes its own partial file.
  auto written = write_new_private_file(temp_path, pieces, false);
  if (!written) return std::unexpected(written.error());
  auto replaced = durable_replace(temp_path, target_path);
  // The error can come from after the rename, from the folder flush or the last check. The target
  // then already holds the new bytes and the unlink finds no temporary, so a caller must not take
  // an error to mean that the old content is still there.
  if (!replaced) {
    ::unlink(temp_path.c_str());
    return std::unexpected(replaced.error());
  }
  return {};
}

Result<fs::path> check_durable_parent(const fs::path& temp_path, const fs::path& target_path) {
  const auto temp_parent = parent_of(temp_path);
  if (!temp_parent) return refuse("durable_state_missing_parent");
  const auto target_parent = parent_of(target_path);
  if (!target_parent) return refuse("durable_state_missing_parent");
  // Compares the paths element by element without resolving them: /a/./b and /a/b are the same
  // folder but count as different.
  if (temp_parent->compare(*target_parent) != 0) return refuse("durable_state_temp_not_sibling");
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder is refused as not being a
  // directory.
  if (::lstat(target_parent->c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return refuse("durable_state_untrusted_directory");
  if (st.st_uid != ::geteuid()) return refuse("durable_state_wrong_owner");
  return *target_parent;
}

Result<uint64_t> check_durable_temp(const fs::path& temp_path, const fs::path& parent) {
  const UniqueFd file{::open(temp_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
  if (!file.valid()) return std::unexpected(last_os_error());
  auto size = check_open_file(file.get(), parent);
  if (!size) return size;
  // Flushed before durable_replace renames it; otherwise a crash could leave the target's name on
  // missing or partial data.
  if (auto synced = sync_fd(file.get()); !synced) return std::unexpected(synced.error());
  return size;
}

Result<void> check_durable_target(const fs::path& target_path, const fs::path& parent,
                                  uint64_t expected_size) {
  const UniqueFd file{::open(target_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (!file.valid()) return std::unexpected(last_os_error());
  auto size = check_open_file(file.get(), parent);
  if (!size) return std::unexpected(size.error());
  if (*size != expected_size) return refuse("durable_state_length_mismatch");
  return {};
}

Result<void> durable_replace(const fs::path& temp_path, const fs::path& target_path) {
  auto parent = check_durable_parent(temp_path, target_path);
  if (!parent) return std::unexpected(parent.error());
  auto size = check_durable_temp(temp_path, *parent);
  if (!size) return std::unexpected(size.error());
  if (::rename(temp_path.c_str(), target_path.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }
  if (auto synced = sync_directory(*parent); !synced) return synced;
  return check_durable_target(target_path, *parent, *size);
}

uint64_t unix_now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid of `name` when it is "<prefix><pid><tail>", else 0.
long temp_name_pid(std::string_view name, std::string_view prefix, TempNameTail tail) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  // With prefix "state.tmp-" and name "state.tmp-4321.7", pid is "4321" and rest is ".7", which
  // fits both kDotNumber and kDotWord.
  std::string_view pid = name.substr(0, name.find_first_not_of("0123456789"));
  std::string_view rest = name.substr(pid.size());
  // At most nine digits keep the value within long and pid_t, so neither stol nor the later cast
  // can overflow.
  if (!all_digits(pid) || pid.size() > 9) return 0;
  switch (tail) {
    case TempNameTail::kNone:
      if (!rest.empty()) return 0;
      break;
    case TempNameTail::kDotNumber:
      if (!rest.starts_with('.') || !all_digits(rest.substr(1))) return 0;
      break;
    case TempNameTail::kDotWord:
      if (!rest.starts_with('.') || rest.size() < 2 ||
          rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1) !=
              std::string_view::npos)
        return 0;
      break;
    case TempNameTail::kDashNumbers: {
      if (!rest.starts_with('-')) return 0;
      rest.remove_prefix(1);
      // Asks for exactly two numbers: "-12-34" passes, "-12" lacks the second dash, and "-1-2-3"
      // leaves "2-3", which is not all digits.
      const auto dash = rest.find('-');
      if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
        return 0;
      break;
    }
  }
  return std::stol(std::string(pid));
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but may
// not be signalled. Ids of 0 or less would address process groups, hence the first test.
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

namespace {

// The sweep shared by both forms: `owner_of(name)` is nullopt for a name the
// writer does not use, 0 for one of its names that carries no process id, else
// that id. Runs once per `key` in this process.
std::size_t remove_stale_named(const fs::path& folder, const std::string& key,
                               const std::function<std::optional<long>(std::string_view)>& owner_of) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  {
    std::lock_guard lock(mutex);
    // The key is recorded before the scan, so a folder that could not be read is not tried again
    // under it by this process.
    if (!cleaned.insert(key).second) return 0;
  }
  std::size_t removed = 0;
  std::error_code ec;
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long> pid = owner_of(name);
    if (!pid) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    // Keeps a file changed within the last hour whose writer is alive or unknown. One 10 minutes
    // old goes at once if its process has ended; one 2 hours old goes even if that id is running,
    // since ids are reused.
    if (changed > hour_ago && (*pid == 0 || process_alive(*pid))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder, std::string_view prefix, TempNameTail tail) {
  const std::string key = folder.string() + '\0' + std::string(prefix) + '\0' + std::to_string(static_cast<int>(tail));
  // The 0 from temp_name_pid means no match here and must become nullopt: passed on as 0, it would
  // mark a foreign name as the writer's own and let an old file be deleted.
  return remove_stale_named(folder, key, [&](std::string_view name) -> std::optional<long> {
    const long pid = temp_name_pid(name, prefix, tail);
    if (pid == 0) return std::nullopt;
    return pid;
  });
}

std::size_t remove_stale_unowned_temporaries(const fs::path& folder, std::string_view writer,
                                             const std::function<bool(std::string_view)>& matches) {
  const std::string key = folder.string() + '\0' + std::string(writer) + "\0unowned";
  // These names carry no process id, so 0 leaves age as the only test: a regular file that
  // `matches` accepts goes once it is an hour old. The predicate must therefore accept only the
  // writer's own names.
  return remove_stale_named(folder, key, [&](std::string_view name) -> std::optional<long> {
    if (!matches(name)) return std::nullopt;
    return 0;
  });
}

}  // namespace orv
