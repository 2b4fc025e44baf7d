#include "backend/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> refuse(const char* code) { return fail(code, code); }

// The parent folder of `path`, or nothing when its last component is not a name.
std::optional<fs::path> parent_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path.parent_path();
}

// Closes the descriptor on every path out of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Shared checks of an opened temporary or target file: regular, private and
// owned, on the parent's volume. Returns the file's size.
Result<uint64_t> check_open_file(int fd, const fs::path& parent) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse("durable_state_untrusted_file");
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return refuse("durable_state_insecure_file");
  }
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  struct stat dir{};
  if (::lstat(parent.c_str(), &dir) != 0) return std::unexpected(last_os_error());
  if (dir.st_dev != st.st_dev) return refuse("durable_state_cross_volume");
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<fs::path> check_durable_parent(const fs::path& temp_path, const fs::path& target_path) {
  const auto temp_parent = parent_of(temp_path);
  if (!temp_parent) return refuse("durable_state_missing_parent");
  const auto target_parent = parent_of(target_path);
  if (!target_parent) return refuse("durable_state_missing_parent");
  if (temp_parent->compare(*target_parent) != 0) return refuse("durable_state_temp_not_sibling");
  struct stat st{};
  if (::lstat(target_parent->c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return refuse("durable_state_untrusted_directory");
  if (st.st_uid != ::geteuid()) return refuse("durable_state_wrong_owner");
  return *target_parent;
}

Result<uint64_t> check_durable_temp(const fs::path& temp_path, const fs::path& parent) {
  FdCloser file{::open(temp_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_os_error());
  auto size = check_open_file(file.fd, parent);
  if (!size) return size;
  if (auto synced = sync_fd(file.fd); !synced) return std::unexpected(synced.error());
  return size;
}

Result<void> check_durable_target(const fs::path& target_path, const fs::path& parent,
                                  uint64_t expected_size) {
  FdCloser file{::open(target_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_os_error());
  auto size = check_open_file(file.fd, parent);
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

}  // namespace orv
