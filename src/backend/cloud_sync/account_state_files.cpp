/*
 * Keeps account-state records on disk as private files, and hands out the file lock under which
 * they are read and changed. The expected order is open_durable_state_lock, which creates and
 * checks the account-state-v3 root, then ensure_pending_profile_dirs, then reads and writes on the
 * paths built here. Writes go through a temporary file that replaces the target; reads check the
 * opened descriptor before taking its bytes. The functions share no state in memory except a
 * per-thread random generator, so exclusion between callers rests on the DurableStateLock they
 * hold.
 */
#include "backend/cloud_sync/account_state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "backend/core/durable_file.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::cloud_sync {
namespace {

// Both comparisons with this limit are strict, so a file of exactly 536870912 bytes is still
// accepted.
constexpr uint64_t kAccountStateFileLimit = 536'870'912;

std::unexpected<Error> account_state_fail(std::string_view code) {
  return fail(std::string(code), std::string(code));
}

std::filesystem::path account_state_root(const std::filesystem::path& data_dir) {
  return data_dir / "account-state-v3";
}

// mkdir 0700 unless it exists, then lstat.
Result<struct stat> account_state_make_dir(const std::filesystem::path& dir) {
  // An existing name is accepted here whatever it is; the callers judge its type, owner and mode
  // from the returned stat.
  if (auto made = make_private_folder(dir); !made && made.error().code != "already_exists") {
    return std::unexpected(made.error());
  }
  struct stat st {};
  // lstat describes a symbolic link itself, so the callers' S_ISDIR test refuses a link even when
  // it leads to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return st;
}

Result<void> account_state_check_lock_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return account_state_fail("durable_state_untrusted_file");
  // Mode 0600 & 0077 is 0 and passes; 0640 & 0077 is 0040 and is refused.
  if ((st.st_mode & 0077) != 0 || st.st_uid != ::geteuid()) return account_state_fail("durable_state_insecure_file");
  return {};
}

// The generator is per thread, so pool threads can call this without locking. The distribution
// includes both ends, hence size() - 1: 62 characters give indexes 0 to 61.
std::string account_state_random16() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(16, 'A');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

}  // namespace

Result<void> ensure_durable_state_dir(const std::filesystem::path& dir) {
  auto st = account_state_make_dir(dir);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return account_state_fail("durable_state_untrusted_directory");
  if (st->st_uid != ::geteuid()) return account_state_fail("durable_state_wrong_owner");
  if ((st->st_mode & 0077) != 0) return account_state_fail("durable_state_insecure_mode");
  return {};
}

// Wrong type, mode and owner share one code, but a failed mkdir or lstat passes on its own error.
Result<void> ensure_pending_dir(const std::filesystem::path& dir) {
  auto st = account_state_make_dir(dir);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode) || (st->st_mode & 0077) != 0 || st->st_uid != ::geteuid()) {
    return account_state_fail("pending_sync_untrusted_directory");
  }
  return {};
}

Result<DurableStateLock> open_durable_state_lock(const std::filesystem::path& data_dir, std::string_view kind) {
  // Tested before the disk is touched, so a wrong kind creates no folder or lock file.
  if (kind != "sync") return account_state_fail("durable_state_invalid_lock_kind");
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return account_state_fail("durable_state_untrusted_directory");
  if (st.st_uid != ::geteuid()) return account_state_fail("durable_state_wrong_owner");
  const auto root = account_state_root(data_dir);
  // The parent is checked before anything is created beneath it.
  if (auto ok = ensure_durable_state_dir(root); !ok) return std::unexpected(ok.error());
  if (auto ok = ensure_durable_state_dir(root / "locks"); !ok) return std::unexpected(ok.error());
  auto path = root / "locks" / "sync.lock";
  auto opened = open_private_lock(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->release();
  DurableStateLock lock(std::move(path), fd);  // closes on every way out
  if (auto ok = account_state_check_lock_file(fd); !ok) return std::unexpected(ok.error());
  // flock blocks until the other holder lets go; a signal can interrupt the wait, which is then
  // simply resumed.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  // The wait may have been long, so the type, mode and owner seen before it are checked again on
  // the same descriptor now that the lock is held.
  if (auto ok = account_state_check_lock_file(fd); !ok) return std::unexpected(ok.error());
  return lock;
}

std::filesystem::path pending_profile_dir(const std::filesystem::path& data_dir, std::string_view profile) {
  return account_state_root(data_dir) / "local-pending" / std::string(profile);
}

// Does not create account-state-v3 itself; that is done by open_durable_state_lock, which must
// therefore come first.
Result<void> ensure_pending_profile_dirs(const std::filesystem::path& data_dir, std::string_view profile) {
  if (auto ok = ensure_pending_dir(account_state_root(data_dir) / "local-pending"); !ok) return ok;
  return ensure_pending_dir(pending_profile_dir(data_dir, profile));
}

std::pair<std::filesystem::path, std::filesystem::path> pending_file_paths(const std::filesystem::path& data_dir,
                                                                           std::string_view profile,
                                                                           std::string_view bucket) {
  const auto dir = pending_profile_dir(data_dir, profile);
  return {dir / (std::string(bucket) + ".json"), dir / (std::string(bucket) + ".previous.json")};
}

// Baselines lie in the same folder as the pending files, so ensure_pending_profile_dirs and
// sync_pending_profile_dir serve them too.
std::filesystem::path baseline_file_path(const std::filesystem::path& data_dir, std::string_view profile,
                                         std::string_view bucket) {
  return pending_profile_dir(data_dir, profile) / ("baseline-" + std::string(bucket) + ".json");
}

Result<void> write_account_state_file(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp = target;
  (void)remove_stale_temporaries(temp.parent_path(), temp.stem().string() + ".tmp.{alnum16}");
  // Only the last extension is replaced: "x.previous.json" becomes "x.previous.tmp." plus 16
  // characters, distinct from the temporaries of "x.json".
  temp.replace_extension(".tmp." + account_state_random16());
  auto written = write_new_private_file(temp, bytes, true);
  if (!written) return written;  // removed by the writer
  auto replaced = durable_replace(temp, target);
  // The cleanup result is dropped so that the caller gets the error of the replace.
  if (!replaced) (void)remove_private_name(temp);
  return replaced;
}

// Called after a file is removed: until the folder is flushed, a crash could bring the removed
// name back.
Result<void> sync_pending_profile_dir(const std::filesystem::path& data_dir, std::string_view profile) {
  return sync_directory(pending_profile_dir(data_dir, profile));
}

Result<std::optional<std::string>> read_account_state_file(const std::filesystem::path& path, std::string_view read,
                                                           bool bounded) {
  // Non-blocking, so that a pipe under the name is refused below as not a
  // regular file instead of waited on for a writer, with the locks held.
  const std::string invalid = std::string(read) + "_invalid_file";
  const std::string untrusted = std::string(read) + "_untrusted_file";
  auto opened = open_checked_file(path, FileReadRules{.follow_links = false});
  if (!opened) {
    // A missing file is a normal answer, an empty optional, which callers must tell apart from an
    // error.
    if (opened.error().code == "not_found") return std::optional<std::string>();
    if (opened.error().code == "file_not_regular") return account_state_fail(invalid);
    return std::unexpected(opened.error());
  }
  // The descriptor is owned by hand from here, so both the refusal path and the end of the read
  // loop close it.
  const int fd = opened->fd.release();
  struct stat st {};
  std::optional<std::string_view> refusal;
  // This limit on the stated size holds even when `bounded` is false; that flag only governs
  // growth during the read.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kAccountStateFileLimit) {
    refusal = invalid;
  } else if ((st.st_mode & 0077) != 0 || st.st_uid != ::geteuid()) {
    refusal = untrusted;
  }
  if (refusal) {
    ::close(fd);
    return account_state_fail(*refusal);
  }
  // One byte of room past the stated size, to see the end without growing.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  bool failed = false;
  for (;;) {
    if (have == bytes.size()) {
      if (bounded && have > kAccountStateFileLimit) break;
      // Room to see the end of the file (or that it grew).
      const std::size_t grown = have > static_cast<std::size_t>(st.st_size) ? have / 4 : 0;
      // With a stated size of 1000 the buffer starts at 1001. If the file grew and filled it, the
      // next size is 1001 + 65536 + 250 = 66787; the added quarter keeps the number of resizes
      // low.
      const std::size_t more = have + 65536 + grown;
      // The cap leaves one byte beyond the limit, so that an oversized file shows itself as have >
      // limit.
      bytes.resize(bounded ? std::min<std::size_t>(more, kAccountStateFileLimit + 1) : more);
      if (bytes.size() == have) break;
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Bytes read before the failure are discarded, so a partial record is not returned as a whole
  // one.
  if (failed) return account_state_fail(std::string(read) + "_read_failed");
  bytes.resize(have);
  if (bounded && have > kAccountStateFileLimit) return account_state_fail("sync_baseline_too_large");
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace orv::cloud_sync
