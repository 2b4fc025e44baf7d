/*
 * Puts new content under a file's name in one step by way of a temporary file, and clears out
 * stale temporaries and surplus backups. A replacing write creates the temporary file and hands it
 * to durable_replace, which checks folder, old target and temporary file, renames, flushes the
 * folder and measures the result; a creating write links instead of renaming. File checks read an
 * opened descriptor, while folders and the old target are examined by name without following a
 * final link. Both cleanups list a folder, choose by name and time, and share no state with the
 * writes; the stale sweep remembers process-wide which folder and pattern pairs it has handled.
 */
#include "backend/core/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <algorithm>
#include <vector>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/unique_fd.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

// The bare unexpected value converts to whichever Result type the calling check returns.
std::unexpected<Error> refuse(const char* code) { return fail(code, code); }

// The parent folder of `path`, or nothing when its last component is not a name.
std::optional<fs::path> parent_of(const fs::path& path) {
  const fs::path name = path.filename();
  // "/" and "d/" have an empty filename and give nothing, while a bare "t.tmp" passes with an
  // empty parent path.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path.parent_path();
}

// lstat of `path` in the folder the walk without links reached; the failure in `error`.
bool lstat_private(const fs::path& path, struct stat* st, Error* error) {
  auto at = resolve_private_name(path);
  if (!at) {
    *error = at.error();
    return false;
  }
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as the thing it points to, and the link
  // tests in check_durable_parent and check_replaceable_target could not see it.
  if (::fstatat(at->dir(), at->name(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  *error = last_os_error();
  return false;
}

// Opens `path` with `flags` (O_NOFOLLOW among them) in the folder the walk reached.
Result<UniqueFd> open_private_name(const fs::path& path, int flags) {
  auto at = resolve_private_name(path);
  if (!at) return std::unexpected(at.error());
  UniqueFd fd{::openat(at->dir(), at->name(), flags)};
  if (!fd.valid()) return std::unexpected(last_os_error());
  return fd;
}

// Shared checks of an opened temporary or target file: regular, private and
// owned, on the parent's volume. Returns the file's size.
Result<uint64_t> check_open_file(int fd, const fs::path& parent) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse("durable_state_untrusted_file");
  // Any group or other bit is refused: 0644 & 077 leaves 044, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return refuse("durable_state_insecure_file");
  }
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  struct stat dir{};
  if (Error e; !lstat_private(parent, &dir, &e)) return std::unexpected(e);
  if (dir.st_dev != st.st_dev) return refuse("durable_state_cross_volume");
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<void> durable_create_through_temp(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  notify_file_open(target);
  // Returns without removing `temp`: if the exclusive creation failed because the name was taken,
  // that file is not this call's to delete.
  if (auto written = write_new_private_file(temp, bytes, /*sync=*/true); !written) return written;
  Result<void> result;
  result = link_private_name(temp, target);
  (void)remove_private_name(temp);
  // The flush comes after the temporary name is removed, so one flush covers both changes to the
  // folder.
  if (result) result = sync_directory(target.parent_path());
  return result;
}

Result<void> durable_write_through_temp(const fs::path& temp_path, const fs::path& target_path,
                                        std::string_view bytes) {
  const std::string_view whole[] = {bytes};
  return durable_write_through_temp(temp_path, target_path, whole);
}

Result<void> durable_write_through_temp(const fs::path& temp_path, const fs::path& target_path,
                                        std::span<const std::string_view> pieces) {
  // durable_replace flushes the file itself; the write removes its own partial file.
  auto written = write_new_private_file(temp_path, pieces, false);
  // No removal here, since a file already standing under the temporary name belongs to someone
  // else and must stay.
  if (!written) return std::unexpected(written.error());
  auto replaced = durable_replace(temp_path, target_path);
  // If durable_replace failed after its rename, the temporary name is already gone and the ignored
  // removal has nothing to do.
  if (!replaced) {
    (void)remove_private_name(temp_path);
    return std::unexpected(replaced.error());
  }
  return {};
}

Result<fs::path> check_durable_parent(const fs::path& temp_path, const fs::path& target_path) {
  const auto temp_parent = parent_of(temp_path);
  if (!temp_parent) return refuse("durable_state_missing_parent");
  const auto target_parent = parent_of(target_path);
  if (!target_parent) return refuse("durable_state_missing_parent");
  // Compares the paths as written, not the folders they reach: "d/./t.tmp" and "d/t.json" are
  // refused although both lie in d.
  if (temp_parent->compare(*target_parent) != 0) return refuse("durable_state_temp_not_sibling");
  struct stat st{};
  if (Error e; !lstat_private(*target_parent, &st, &e)) return std::unexpected(e);
  if (!S_ISDIR(st.st_mode)) return refuse("durable_state_untrusted_directory");
  if (st.st_uid != ::geteuid()) return refuse("durable_state_wrong_owner");
  return *target_parent;
}

Result<uint64_t> check_durable_temp(const fs::path& temp_path, const fs::path& parent) {
  // Asking for write access makes a folder under this name fail in the open itself, with the
  // system's error rather than a refusal code.
  auto file = open_private_name(temp_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  auto size = check_open_file(file->get(), parent);
  if (!size) return size;
  if (auto synced = sync_fd(file->get()); !synced) return std::unexpected(synced.error());
  return size;
}

Result<void> check_durable_target(const fs::path& target_path, const fs::path& parent,
                                  uint64_t expected_size) {
  // Non-blocking: a pipe put under the name is refused, not waited on.
  auto file = open_private_name(target_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  auto size = check_open_file(file->get(), parent);
  if (!size) return std::unexpected(size.error());
  // Only the length is compared with the size taken before the rename; the bytes are not read
  // back.
  if (*size != expected_size) return refuse("durable_state_length_mismatch");
  return {};
}

Result<void> check_replaceable_target(const fs::path& target) {
  struct stat st{};
  if (Error e; !lstat_private(target, &st, &e)) {
    // A missing target is acceptable, so a first write goes the same way as a later one.
    if (e.code == "not_found") return {};
    return std::unexpected(e);
  }
  // A link is never replaced (nor followed). A pipe or other special file
  // holds nothing a rename could lose; a folder is left to the rename, which
  // never replaces it.
  if (S_ISLNK(st.st_mode)) return refuse("state_file_untrusted");
  // Looser than the check of the temporary file, as reading by others is tolerated: 0644 & 022 is
  // 0 and passes, 0664 & 022 is 020 and is refused.
  if (S_ISREG(st.st_mode) && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    return refuse("state_file_untrusted");
  }
  return {};
}

Result<void> durable_replace(const fs::path& temp_path, const fs::path& target_path) {
  notify_file_open(target_path);
  auto parent = check_durable_parent(temp_path, target_path);
  if (!parent) return std::unexpected(parent.error());
  if (auto replaceable = check_replaceable_target(target_path); !replaceable) return replaceable;
  // The content must reach stable storage before the rename; otherwise a crash could leave the
  // target's name on a file whose data was never written.
  auto size = check_durable_temp(temp_path, *parent);
  if (!size) return std::unexpected(size.error());
  if (auto renamed = rename_private_name(temp_path, target_path); !renamed) return renamed;
  // The rename is a change to the folder, so it may be lost in a crash until the folder itself is
  // flushed.
  if (auto synced = sync_directory(*parent); !synced) return synced;
  return check_durable_target(target_path, *parent, *size);
}

std::size_t prune_backups(const fs::path& folder,
                          const std::function<std::optional<int64_t>(std::string_view)>& stamp_of, int64_t now_ms,
                          std::size_t newest, int days) {
  struct Backup {
    int64_t ms;
    std::string name;
  };
  std::vector<Backup> backups;
  // The listing refuses a folder that is a link: nothing outside it is removed.
  auto entries = list_private_folder(folder);
  if (!entries) return 0;
  for (FolderEntry& entry : *entries) {
    const auto ms = stamp_of(entry.name);
    if (!ms || !entry.info.regular()) continue;
    // The name is moved out only after stamp_of has read it; the entry is not used again.
    backups.push_back({*ms, std::move(entry.name)});
  }
  // Newest first, which the index test and the one-per-day rule below both depend on. Comparing
  // length before text puts a copy ending in ".10" ahead of one ending in ".9", which plain text
  // order would reverse.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    return a.name > b.name;
  });
  constexpr int64_t kDayMs = 86'400'000;
  // The limit is an exact moment, not a day's start: 30 days means 2,592,000,000 ms before now_ms,
  // and a backup of just that time still counts.
  const int64_t oldest_kept = now_ms - static_cast<int64_t>(days) * kDayMs;
  std::set<int64_t> days_kept;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // Rounds down for times before 1970 as well: -1 ms gives day -1, where plain division would
    // give 0 and merge it with the first day after the epoch.
    const int64_t day = b.ms >= 0 ? b.ms / kDayMs : (b.ms - kDayMs + 1) / kDayMs;
    // Recorded before the `newest` test, so a backup kept by its position also claims its day.
    // With newest = 1 and two backups of one day, the second is removed.
    const bool first_of_day = days_kept.insert(day).second;
    if (i < newest || (first_of_day && b.ms >= oldest_kept)) continue;
    if (remove_private_name(folder / b.name)) ++removed;
  }
  return removed;
}

uint64_t unix_now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Casting a negative count would wrap to a huge time: -1 would become the largest 64-bit value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

namespace {

// These tests use plain character ranges, so the locale has no influence and bytes outside ASCII
// do not match.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// One placeholder of a pattern, with the lengths and characters it accepts. `min` must be at least
// 1: the matching loop counts an unsigned length down to it and would wrap past 0.
struct NameField {
  std::string_view spelling;
  std::size_t min, max;
  bool (*allowed)(char);
  bool number;  // decimal: no leading zero (0 alone allowed unless `pid`)
  bool pid;
};
// The limit of 9 digits for {pid} keeps the value within a 32-bit long, so the later std::stol
// cannot overflow.
constexpr NameField kNameFields[] = {
    {"{pid}", 1, 9, is_digit, true, true},        {"{n}", 1, 20, is_digit, true, false},
    {"{word}", 1, 255, is_word, false, false},    {"{hex64}", 64, 64, is_lower_hex, false, false},
    {"{alnum12}", 12, 12, is_alnum, false, false},  {"{alnum16}", 16, 16, is_alnum, false, false},
};

// `name` against `pattern` from their starts; a field takes the longest run
// that lets the rest match.
bool match_temp_name(std::string_view name, std::string_view pattern, long* pid) {
  while (!pattern.empty()) {
    const NameField* field = nullptr;
    if (pattern.front() == '{')
      for (const NameField& f : kNameFields)
        if (pattern.starts_with(f.spelling)) field = &f;
    // Ordinary text, including a '{' that begins no known field, must match character by
    // character.
    if (field == nullptr) {
      if (name.empty() || name.front() != pattern.front()) return false;
      name.remove_prefix(1);
      pattern.remove_prefix(1);
      continue;
    }
    const std::string_view rest = pattern.substr(field->spelling.size());
    std::size_t run = 0;
    while (run < name.size() && run < field->max && field->allowed(name[run])) ++run;
    // Tries shorter runs until the rest fits. For "a-1-2.tmp" against "{word}-{n}.tmp" the run is
    // "a-1-2"; lengths 5 and 4 fail, and length 3 leaves "-2.tmp", which matches. A run below
    // `min` skips the loop and fails.
    for (std::size_t len = run; len >= field->min; --len) {
      const std::string_view value = name.substr(0, len);
      // Goes on to shorter lengths instead of failing at once: "00" is cut to "0", and the second
      // 0 must then match the rest of the pattern.
      if (field->number && len > 1 && value.front() == '0') continue;
      if (field->pid && value == "0") continue;
      if (!match_temp_name(name.substr(len), rest, pid)) continue;
      // Reached only once the whole remainder has matched, so a failed attempt stores nothing.
      // With several {pid} fields the leftmost is stored last and wins.
      if (field->pid && pid != nullptr) *pid = std::stol(std::string(value));
      return true;
    }
    return false;
  }
  // Text left over, such as ".bak" after a complete match, makes the name fail.
  return name.empty();
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. Zero and negative ids are excluded because kill would address process groups.
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

bool temp_name_matches(std::string_view name, std::string_view pattern, long* pid) {
  long found = 0;
  if (!match_temp_name(name, pattern, &found)) return false;
  if (pid != nullptr) *pid = found;
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::string_view pattern) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    // The pair is marked before the listing, so a folder that cannot be listed is not tried again
    // either. The NUL keeps "a" with "bc" apart from "ab" with "c". The lock covers only the set,
    // not the file work.
    if (!swept.insert(folder.string() + '\0' + std::string(pattern)).second) return 0;
  }
  const bool owned = pattern.find("{pid}") != std::string_view::npos;
  std::size_t removed = 0;
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto entries = list_private_folder(folder);  // a folder that is a link is not swept
  if (!entries) return 0;
  for (const FolderEntry& entry : *entries) {
    long pid = 0;
    if (!temp_name_matches(entry.name, pattern, &pid)) continue;
    if (!entry.info.regular()) continue;
    const auto changed = std::chrono::file_clock::to_sys(entry.info.modified);
    // A file changed within the hour stays if its process lives or its pattern names none. An
    // older one goes even when the process id is in use, since ids are reused; a writer must
    // therefore not leave its temporary file unchanged for an hour.
    if (changed > hour_ago && (!owned || process_alive(pid))) continue;
    if (remove_private_name(folder / entry.name)) ++removed;
  }
  return removed;
}

}  // namespace orv
