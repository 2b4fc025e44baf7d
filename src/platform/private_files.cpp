#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace orv {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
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

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  Result<void> result = write_all(fd, bytes);
  if (result && sync) result = sync_fd(fd);
  if (::close(fd) != 0 && result) result = std::unexpected(last_os_error());
  if (!result) ::unlink(path.c_str());
  return result;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error err = last_os_error();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  Result<void> result = sync_fd(fd);
  ::close(fd);
  return result;
}

}  // namespace orv
